// Posting one snapshot to the server's node: the answer decides the counters in local storage,
// the sending period and whether the agent updates itself.
#pragma once

#include "stats/types.h"

namespace corvanel {

// `sendData`: test mode never looks the node up and never waits for one. Reports through
// console lines; the snapshot is not changed.
void sendData(bool testMode, const serverData& snapshot);

// The snapshot of a pass as the run loop and the self-tests build it: the pass, the agent
// version, the console lines kept so far and the platform code.
serverData makeServerData(Data data);

}  // namespace corvanel
