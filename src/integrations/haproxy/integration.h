// The HAProxy integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 11: asks for the stats page's URL, turns it into the CSV form, runs the test against
// it, then writes the config file and the storage file.
bool integrateHaproxy(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kHaproxyIntegration;

}  // namespace corvanel
