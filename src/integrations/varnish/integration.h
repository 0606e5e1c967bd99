// The Varnish integration's setup dialogue and its row of the integration table.
#pragma once

#include "integrations/integration_row.h"

namespace corvanel {

// Menu entry 13: nothing to ask; varnishstat must be found and its full test pass before the
// config file ("true") and the storage file (empty time, "0" counters) are written.
bool integrateVarnish(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kVarnishIntegration;

}  // namespace corvanel
