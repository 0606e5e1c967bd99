// URL helpers for building service and status-page addresses from values that are not ours
// (an API key, a uid, a node name handed out by a server).
#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// Percent-encodes text so it stays one path segment: every byte except the unreserved
// characters A-Z a-z 0-9 "-" "." "_" "~" and the two characters "@" and ":" becomes "%XX" with
// upper-case hex ("a/b?c#d e%" gives "a%2Fb%3Fc%23d%20e%25"; "couchdb@127.0.0.1" is unchanged).
// The segments "." and ".." become "%2E" and "%2E%2E", so that they name no other path.
std::string escapePathSegment(std::string_view segment);

}  // namespace corvanel
