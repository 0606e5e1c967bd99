// The Nginx integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 2: asks for the status page's URL, runs the full test against it, then writes the
// config file and the storage file with its initial values.
bool integrateNginx(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kNginxIntegration;

}  // namespace corvanel
