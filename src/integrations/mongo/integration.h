// The MongoDB integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 10: finds the shell, asks for host, port, user and password, runs the connection
// test, then writes the config file (with the shell's name) and the initial storage file.
bool integrateMongo(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kMongoIntegration;

}  // namespace corvanel
