// Posting one snapshot to the server's node: the answer decides the counters in local storage,
// the sending period and whether the agent updates itself.
#pragma once

#include <cstddef>
#include <string>

#include "integrations/payload.h"

namespace corvanel {

// What one post did, for the agent's status record. status is the HTTP status text ("200 OK",
// "error"), empty when nothing was posted; result is the outcome as printed but without any
// response body (an answer may hold a secret); bytes is the size of the posted document; sent
// is true only when the node accepted the post with an answer it could read.
struct SendOutcome {
  std::string status;
  std::string result;
  std::size_t bytes = 0;
  bool sent = false;
  std::string nodeUrl;  // where it was posted; "" when no node was known
};

// `sendData`: test mode never looks the node up and never waits for one. Reports through
// console lines; the snapshot is not changed.
SendOutcome sendData(bool testMode, const serverData& snapshot);

// The snapshot of a pass as the run loop and the self-tests build it: the pass, the agent
// version, the console lines kept so far and the platform code.
serverData makeServerData(Data data);

}  // namespace corvanel
