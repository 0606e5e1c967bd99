// The one HTTP client routine every exchange goes through: the service's core and node APIs and
// the integrations' local status pages. Every outcome comes back as three values; a transport
// failure is the status text "error" with the failure's text as body, never an exception.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvanel {

// Header name to value. Request names are sent in canonical form; response names are stored in it.
using HeaderMap = std::map<std::string, std::string>;

struct HttpResponse {
  // The final response's status code and reason phrase as received ("200 OK", "200 Ok", "200"),
  // or "error" when no complete response was read.
  std::string status;
  // Absent on "error". Repeated response headers are joined with ", ".
  std::optional<HeaderMap> headers;
  // The response body, or the failure's text on "error".
  std::string body;
};

struct BasicAuth {
  std::string user;
  std::string password;
};

struct HttpOptions {
  // Overall limit: connecting, every redirect and reading the body included.
  std::chrono::milliseconds timeout{10000};
  // Sent as HTTP basic authentication (never put into the URL or a failure text); dropped, like
  // the credential headers, once a redirect leaves the first URL's scheme, host and port.
  std::optional<BasicAuth> basicAuth;
  // A PEM file of trusted CA certificates to use instead of the system's bundle; empty for the
  // system's. Lets tests and benchmarks reach a local server with a certificate of their own.
  std::string caFile;
};

inline constexpr std::string_view kHttpErrorStatus = "error";
inline constexpr std::size_t kMaxResponseBody = std::size_t{16} << 20;  // 16 MiB
inline constexpr int kMaxRedirects = 10;

// Sends one request and reads the whole answer.
//
// url must be an absolute "http://" or "https://" URL (any letter case); anything else, a
// schemeless "127.0.0.1/status" included, fails. An empty method means GET; an empty body on GET
// or HEAD sends no body. Header names are sent canonicalised; a value holding a line break fails.
// Redirects (301, 302, 303, 307, 308) are followed up to kMaxRedirects times, only to http and
// https; 301/302 turn POST into GET and 303 any method but HEAD into GET, both without body; 307
// and 308 keep method and body. Once a redirect goes to another scheme, host or port, the headers
// Uid, Password, Authorization, Cookie and the URL's user and password are no longer sent.
// Proxies come from HTTP_PROXY/http_proxy (http URLs) and HTTPS_PROXY/https_proxy (https URLs),
// upper case first, with NO_PROXY/no_proxy exceptions; loopback hosts are never proxied. TLS
// certificates are verified against the system's trust store (or opts.caFile). Connections and
// the parsed trust store are kept for the process and shared by later calls on any thread; calls
// from several threads at once are safe and do not wait for one another. A body over
// kMaxResponseBody fails.
//
// Failures give ("error", nullopt, text) with text like `Get "http://127.0.0.1:9/x": <reason>`,
// the reason saying which failure it was where libcurl tells: "connection to 127.0.0.1:9
// refused", "timed out after 10 s waiting for the answer from 127.0.0.1:8080", "name not
// resolved: web1", "no scheme: ...", "unsupported protocol scheme \"ftp\"". URL passwords in it
// are masked and header values never appear in it.
HttpResponse httpRequest(std::string_view url, std::string_view body, std::string_view method,
                         const HeaderMap& headers, const HttpOptions& opts = {});

// Why a response is not the page asked for, in words for an operator, shown beside an
// integration's "could not fetch ..." line. For "error" the failure's text without its
// `Get "url": ` opening ("connection to 127.0.0.1:9 refused", "timed out after 10 s connecting to
// 10.0.0.1:80", "name not resolved: web1", "unsupported protocol scheme \"ftp\""); otherwise,
// the status being in the caller's line already, an excerpt of the body on one line with secrets
// masked ("the page says \"<html> <head><title>404 Not Found</title>...\"", "an empty body").
std::string httpFailureCause(const HttpResponse& response);

// The reason in a failure text of httpRequest, also inside a longer message
// ("error fetching nodes: Get \"url\": timed out after 10 s" gives "timed out after 10 s"); the
// whole text when it has no `Get "url": ` opening.
std::string httpFailureReason(std::string_view failureText);

// What a body is, in a few words: "6 bytes of text/plain", "1 byte without a content type",
// "an empty body". For a page that answered but is not the one expected.
std::string httpBodySummary(const HttpResponse& response);

// The canonical form of a header name: the first letter and every letter after "-" upper case,
// all other letters lower case ("uid" gives "Uid", "content-TYPE" gives "Content-Type").
std::string canonicalHeaderName(std::string_view name);

// The status text for a response's status line: for HTTP/1.x everything after the protocol word
// ("HTTP/1.1 200 Ok" gives "200 Ok", "HTTP/1.1 200" gives "200"); HTTP/2 and HTTP/3 carry no
// reason phrase, so the code is followed by the standard phrase ("HTTP/2 200" gives "200 OK").
std::string statusTextFromLine(std::string_view statusLine);

}  // namespace corvanel
