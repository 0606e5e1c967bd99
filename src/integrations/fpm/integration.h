// The process manager integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 5: asks for the status page's URL (stored with the query "?json&full"), runs the
// full test against it, then writes the config file and the storage file with "0" and "0".
bool integrateFpm(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kFpmIntegration;

}  // namespace corvanel
