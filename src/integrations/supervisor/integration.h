// The Supervisor integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 4: nothing to ask; supervisorctl must be found and list the processes before the
// config file ("true") is written.
bool integrateSupervisor(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kSupervisorIntegration;

}  // namespace corvanel
