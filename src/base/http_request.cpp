// The request of httpRequest as built from the caller's values: the method and headers checked,
// the URLs it may go to, the header lines and the method and body set on a handle.
#include <array>
#include <cstdlib>

#include "base/http_internal.h"
#include "base/settings.h"
#include "base/unicode.h"

namespace corvanel::http_internal {
namespace {

// Headers that carry credentials and must not follow a redirect to another origin.
constexpr std::array<std::string_view, 6> kCredentialHeaders = {
    "Uid", "Password", "Authorization", "Www-Authenticate", "Cookie", "Cookie2"};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isCredentialHeader(std::string_view canonicalName) {
  for (const auto name : kCredentialHeaders) {
    if (name == canonicalName) return true;
  }
  return false;
}

// An empty body still goes out (as "Content-Length: 0") for the methods that normally carry one.
bool methodCarriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Only http and https, written out in full: libcurl would otherwise guess a scheme for
// "127.0.0.1/status" or speak file://, ftp:// and others.
std::optional<std::string> schemeProblem(std::string_view url) {
  if (startsWithIgnoringAsciiCase(url, "http://") || startsWithIgnoringAsciiCase(url, "https://"))
    return std::nullopt;
  if (url.empty()) return "no URL";
  const auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return "no scheme: the URL must start with http:// or https://";
  return "unsupported protocol scheme \"" + std::string(url.substr(0, sep)) + "\"";
}

}  // namespace

std::string ParsedUrl::part(CURLUPart which, unsigned flags) const {
  char* value = nullptr;
  if (libcurl().curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) {
    return {};
  }
  std::string out(value);
  libcurl().curl_free(value);
  return out;
}

std::variant<ParsedUrl, std::string> parseUrl(std::string_view url) {
  if (auto problem = schemeProblem(url)) return *problem;
  ParsedUrl parsed;
  parsed.handle.reset(libcurl().curl_url());
  if (!parsed.handle) return std::string("out of memory");
  const std::string text(url);
  const CURLUcode rc = libcurl().curl_url_set(parsed.handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return std::string("invalid URL: ") + libcurl().curl_url_strerror(rc);
  parsed.scheme = asciiLower(parsed.part(CURLUPART_SCHEME));
  parsed.host = asciiLower(parsed.part(CURLUPART_HOST));
  if (parsed.host.empty()) return std::string("invalid URL: no host");
  const std::string port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parsed.port = port.empty() ? 0 : std::atoi(port.c_str());
  parsed.hasUser = !parsed.part(CURLUPART_USER).empty();
  return parsed;
}

std::variant<RequestState, std::string> buildRequest(std::string_view method, std::string_view body,
                                                     const HeaderMap& headers) {
  RequestState req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.body.assign(body);
  if (!isToken(req.method)) return "invalid method \"" + req.method + "\"";
  req.sendBody = !req.body.empty() || methodCarriesBody(req.method);
  for (const auto& [name, value] : headers) {
    const std::string canonical = canonicalHeaderName(name);
    if (!isToken(canonical)) return "invalid header field name \"" + canonical + "\"";
    // The value is never quoted: it may be a password.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return "invalid header field value for \"" + canonical + "\"";
    }
    std::erase_if(req.headers, [&](const auto& h) { return h.first == canonical; });
    req.headers.emplace_back(canonical, value);
  }
  return req;
}

void followRedirectMethod(RequestState& req, long code) {
  if ((code == 303 && req.method != "HEAD") ||
      ((code == 301 || code == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
    req.sendBody = false;
  }
}

std::string operationWord(std::string_view method) {
  std::string out = asciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

Slist buildHeaderList(const RequestState& req) {
  curl_slist* list = nullptr;
  bool hasContentType = false;
  bool hasUserAgent = false;
  const auto add = [&list](const std::string& line) {
    if (curl_slist* next = libcurl().curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : req.headers) {
    if (req.dropCredentials && isCredentialHeader(name)) continue;
    hasContentType = hasContentType || name == "Content-Type";
    hasUserAgent = hasUserAgent || name == "User-Agent";
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add a form content type to bodies and wait for "100 Continue" on large ones.
  if (!hasContentType) add("Content-Type:");
  add("Expect:");
  if (!hasUserAgent) add("User-Agent: corvanel/" + std::string(kAgentVersion));
  return Slist(list);
}

void setMethodAndBody(CURL* h, const RequestState& req) {
  if (req.method == "HEAD") {
    libcurl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.sendBody) {
    libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(req.body.size()));
    libcurl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") {
      libcurl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    return;
  }
  libcurl().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (req.method != "GET") libcurl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

}  // namespace corvanel::http_internal
