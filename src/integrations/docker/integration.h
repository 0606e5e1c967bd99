// The Docker integration's setup and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 8: checks that the `docker` client is found, then writes `Enabled` "true".
bool integrateDocker(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kDockerIntegration;

}  // namespace corvanel
