// The CouchDB integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 16: asks for the server's address, user and password, runs the full test (at least
// one node), then writes the config file and the storage file with its initial values.
bool integrateCouchdb(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kCouchdbIntegration;

}  // namespace corvanel
