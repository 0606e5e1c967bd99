// The MySQL integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 1: asks for host, port, user and password, runs the connection test with them,
// then writes the config file and the storage file with its initial values.
bool integrateMysql(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kMysqlIntegration;

}  // namespace corvanel
