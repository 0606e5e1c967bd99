// The Netstat integration's setup and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 9: writes the config file with `Enabled` "true".
bool integrateNetstat(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kNetstatIntegration;

}  // namespace corvanel
