// The PostgreSQL integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 12: asks for host, port, user, password and SSL mode, runs the connection test,
// then writes the config file and the storage file with "0" everywhere.
bool integratePostgresql(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kPostgresqlIntegration;

}  // namespace corvanel
