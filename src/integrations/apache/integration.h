// The Apache integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 3: asks for the status page's URL (stored with the query "?auto"), runs the full
// test against it, then writes the config file.
bool integrateApache(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kApacheIntegration;

}  // namespace corvanel
