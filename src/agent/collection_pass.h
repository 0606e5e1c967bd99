// The collection pass: every host collector, then the seventeen integrations (present,
// configured, reachable, collected), then the failures recorded since the previous pass.
#pragma once

#include "integrations/payload.h"
#include "stats/collection_context.h"

namespace corvanel {

// One collection pass over the host the context describes. Never fails; the failures of this
// pass and of anything else since the previous pass travel in the result's Log.
Data getData(const CollectionContext& ctx);
// The same over the real host (realCollectionContext()).
Data getData();

// The integration part of the pass (steps from "exists" to the status entry) on an existing
// Data whose Softwares is already filled; getData calls it. Separate so tests can give a list.
void collectIntegrations(Data& data);

}  // namespace corvanel
