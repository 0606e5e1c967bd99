// `diagnosis`: a short check list of an installation (configuration, core, node, a test post,
// the system service), one "[OK]" or "[FAILED]" line each on standard output.
#pragma once

#include <string>

namespace corvanel {

// The service's support address, named in the closing lines after a failed check.
inline constexpr std::string_view kSupportEmail = "support@velmoria.com";

// True when the core answers GET validate-key/z (the key-check headers) with a status below 500;
// a 4xx answer counts as reachable. 10-second limit.
bool testCoreConnection();
// True when nodeUrl answers POST server/z/statistics/add (empty body, no headers) with a status
// below 500. 10-second limit.
bool testNodeConnection(const std::string& nodeUrl);
// True when a real post of a fresh pass to the configured node is answered "200 OK" with a
// decodable answer. Looks the node up (and waits for one) when none is known; does not act on
// the answer's update request and does not count the post in local storage. Turns verbose off.
bool testSendData();

// Notes on a terminal before the waits of the one-shot commands (noteWaitOnTerminal): one
// collection pass, and one post to nodeUrl (its look-up at the core when it is empty).
void noteCollectionWait();
void notePostWait(const std::string& nodeUrl);

// The check list; false when any line says "[FAILED]". Ends the process with status 1 when uid
// or password is empty (as every request with credentials does).
bool diagnosis();

}  // namespace corvanel
