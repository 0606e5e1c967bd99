// The RabbitMQ integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 15: asks for the management API's base URL, the user and the password, runs the
// full test, then writes the config file and the storage file with its initial time "0".
bool integrateRabbitmq(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kRabbitmqIntegration;

}  // namespace corvanel
