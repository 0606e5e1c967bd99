// The collection pass: every host collector, then the seventeen integrations (present,
// configured, reachable, collected), then the failures recorded since the previous pass.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/agent_status.h"
#include "integrations/payload.h"
#include "stats/collection_context.h"

namespace corvanel {

struct IntegrationRow;

// What the pass saw of one integration besides its record and status entry, for the agent's
// status record, which makes the integration's result of it.
struct IntegrationOutcome {
  const IntegrationRow* row = nullptr;
  IntegrationStatus entry;
  IntegrationSeen seen;  // firstPass is left false: only the recorder counts passes
  std::int64_t durationMs = 0;
};

// A pass's document and, beside it, every integration's outcome in table order.
struct CollectedPass {
  Data data;
  std::vector<IntegrationOutcome> integrations;
};

// One collection pass over the host the context describes. Never fails; the failures of this
// pass and of anything else since the previous pass travel in the document's Log.
CollectedPass collectPass(const CollectionContext& ctx);
// The same over the real host (realCollectionContext()).
CollectedPass collectPass();

// collectPass's document alone, for the commands that only post or print it.
Data getData(const CollectionContext& ctx);
Data getData();

// The integration part of the pass (steps from "exists" to the status entry) on an existing
// Data whose Softwares is already filled; collectPass calls it. Separate so tests can give a
// list. Returns each integration's outcome in table order.
std::vector<IntegrationOutcome> collectIntegrations(const CollectionContext& ctx, Data& data);

}  // namespace corvanel
