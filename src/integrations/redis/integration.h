// The Redis and KeyDB setup dialogue and their two rows of the integration table.
#pragma once

#include <string_view>

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entries 6 ("redis") and 7 ("keydb"): asks for the client's password and port and
// whether the server runs in a container (and which), runs the full test, then writes the
// config file and the storage file with "0" everywhere.
bool integrateRedis(const CollectionContext& ctx, std::string_view name);

extern const IntegrationRow kRedisIntegration;
extern const IntegrationRow kKeydbIntegration;

}  // namespace corvanel
