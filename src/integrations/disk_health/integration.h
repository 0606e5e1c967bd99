// The Disk Health integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 14: a full collection must yield at least one disk before `Enabled` "true" is
// written.
bool integrateDiskHealth(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kDiskHealthIntegration;

}  // namespace corvanel
