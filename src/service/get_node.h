// Credentials for the service's requests and the node look-up: the node URL the core hands
// out is stored in the configuration file as its address + "/corvanel/v2/".
#pragma once

#include <string>

#include "base/error.h"
#include "base/http.h"
#include "state/config.h"

namespace corvanel {

struct RequestConfig {
  Config config;
  HeaderMap headers;
};

// The credentials header set for uid and password.
HeaderMap credentialsHeaders(const std::string& uid, const std::string& password);

// `getRequestConfig`: the configuration and its credentials headers. An unreadable
// configuration is returned as the failure; an empty uid or password ends the process with
// status 1. With refresh, waits until a node is known (retrying every nodeCheckStall seconds)
// and adjusts sendDataStall.
Result<RequestConfig> getRequestConfig(bool refresh);

// `getNodeUrl`: asks the core for the node of uid; "" when none was obtained. The fifth 404 or
// 401 answer in the process's life ends the process with status 1.
std::string getNodeUrl(const std::string& uid, const std::string& password);

// `refreshNodeUrl`: looks the node up, stores it in record and in the file.
void refreshNodeUrl(Config& record);

// A service answer's body as shown in verbose lines: ", Response: " + shownBody(body) (passwords
// masked, a long body cut to an excerpt with its length), or "" when not verbose.
std::string verboseResponse(const std::string& body);

}  // namespace corvanel
