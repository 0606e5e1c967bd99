// Posting one snapshot to the server's node: the answer decides the counters in local storage,
// the sending period and whether the agent updates itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unix_clock.h"
#include "service/delete_device.h"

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

// The result line of a post the node accepted.
inline constexpr std::string_view kPostSentLine = "HTTP status:200 - Server data sent";

// A snapshot as it is posted: the encoded document, or the line saying why it could not be
// encoded (printed as the post's result, with no request made).
using EncodedSnapshot = Result<std::string>;

// `sendData`: test mode never looks the node up and never waits for one. Reports through
// console lines; the snapshot is not changed. clock gives the time of a self-update the node's
// answer asks for, commands run its package managers.
SendOutcome sendData(bool testMode, const EncodedSnapshot& snapshot, const UnixClock& clock,
                     const UpdateCommands& commands);

}  // namespace corvanel
