// The pieces httpRequest (http.cpp) is made of, one file per concern: the request as built from
// the caller's values and the URLs it goes to (http_request.cpp), one transfer over a pooled
// handle with its proxy, TLS and deadline, and what it captures of the answer
// (http_transfer.cpp), and a failed transfer in words (http_errors.cpp). Only those files use it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/curl_library.h"
#include "base/http.h"

namespace corvanel::http_internal {

using Clock = std::chrono::steady_clock;

// ---- The request (http_request.cpp) ----------------------------------------------------------

struct UrlDeleter {
  void operator()(CURLU* url) const { libcurl().curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct ParsedUrl {
  UrlHandle handle;
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 in brackets
  int port = 0;        // explicit or the scheme's default
  bool hasUser = false;

  bool sameOrigin(const ParsedUrl& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
  std::string part(CURLUPart which, unsigned flags = 0) const;
  std::string text() const { return part(CURLUPART_URL); }
};

// Parses an absolute http(s) URL; the failure is the text after `Get "url": `.
std::variant<ParsedUrl, std::string> parseUrl(std::string_view url);

struct RequestState {
  std::string method;  // as sent
  std::string body;
  bool sendBody = false;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
  bool dropCredentials = false;
};

// The request for method, body and headers; the failure text when the method or a header is
// not one that can be sent.
std::variant<RequestState, std::string> buildRequest(std::string_view method, std::string_view body,
                                                     const HeaderMap& headers);

// What a redirect with this status code does to the request's method and body.
void followRedirectMethod(RequestState& req, long code);

struct SlistDeleter {
  void operator()(curl_slist* list) const { libcurl().curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines to send: the caller's (less the credentials once they are dropped) and the
// ones that keep libcurl from adding its own.
Slist buildHeaderList(const RequestState& req);

// Sets the method and body of req on h.
void setMethodAndBody(CURL* h, const RequestState& req);

// "GET" gives "Get": how failure texts name the operation.
std::string operationWord(std::string_view method);

// ---- One transfer (http_transfer.cpp) --------------------------------------------------------

// A pool handle for the length of one httpRequest; get() is nullptr when none could be made.
class LentHandle {
 public:
  LentHandle();
  ~LentHandle();
  LentHandle(const LentHandle&) = delete;
  LentHandle& operator=(const LentHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

// What one transfer read of the answer.
struct Exchange {
  std::string statusLine;
  HeaderMap headers;
  std::string lastHeader;
  std::string body;
  bool bodyTooLarge = false;
  long code = 0;
  std::string location;  // the redirect target libcurl worked out, "" for none
};

// Sends req to target (hop is its parsed form) over h, with at most `remaining` left of the
// overall limit `limit`. Fills ex and gives nullopt when an answer was read; otherwise the
// failure text.
std::optional<std::string> transferOnce(CURL* h, const std::string& target, const ParsedUrl& hop,
                                        const RequestState& req, const HttpOptions& opts,
                                        std::chrono::milliseconds remaining, Exchange& ex);

// ---- Failures in words (http_errors.cpp) -----------------------------------------------------

// What libcurl told of a transfer that failed.
struct TransferFailure {
  CURLcode code = CURLE_OK;
  long osErrno = 0;        // the socket call's errno, 0 when none
  bool connected = false;  // a connection was made before the failure
  std::string curlText;    // libcurl's own description
  std::string endpoint;    // "host:port" connected to: the server's, or the proxy's
  bool viaProxy = false;
};

// The failure's text: which of refused, timed out, name not resolved, or libcurl's own words.
std::string transferFailureText(const TransferFailure& f, std::chrono::milliseconds limit);

// "timed out after 10 s" ("after 500 ms" below a whole second).
std::string timedOutText(std::chrono::milliseconds limit);

}  // namespace corvanel::http_internal
