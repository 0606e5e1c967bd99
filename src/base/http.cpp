// httpRequest over libcurl. Redirects are followed here rather than by libcurl so credentials can
// be dropped when a redirect changes origin, and proxies are chosen here because libcurl ignores
// the upper-case HTTP_PROXY and would proxy loopback status pages.
#include "base/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/curl_library.h"
#include "base/proxy.h"
#include "base/redact.h"
#include "base/settings.h"
#include "base/text_lines.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

using Clock = std::chrono::steady_clock;

// Headers that carry credentials and must not follow a redirect to another origin.
constexpr std::array<std::string_view, 6> kCredentialHeaders = {
    "Uid", "Password", "Authorization", "Www-Authenticate", "Cookie", "Cookie2"};

// How long a parsed trust store is reused before the bundle is read again.
constexpr long kCaCacheSeconds = 24L * 60 * 60;

// Idle handles kept: enough for the run loop's tasks and an integration's status page at once.
// Each holds its connections and a parsed trust store, so more would only hold memory.
constexpr std::size_t kMaxIdleHandles = 4;

// Easy handles kept for the whole process and lent to one request at a time. A handle keeps its
// connection cache and its parsed trust store (for CURLOPT_CA_CACHE_TIMEOUT) across
// curl_easy_reset, so TLS and connections are set up once per handle rather than once per thread:
// the run loop starts a new thread for every task run. The handle returned last is lent first, so
// callers that take turns all use the same one; callers at the same time each get their own, so a
// request that hangs holds up no other.
class HandlePool {
 public:
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return libcurl().curl_easy_init();
  }

  void release(CURL* h) {
    // Nothing of the finished request (options, pointers into its frame) stays on the handle.
    libcurl().curl_easy_reset(h);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    libcurl().curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& handlePool() {
  // Never destroyed: a request still running while the process exits must be able to give its
  // handle back.
  static auto* pool = new HandlePool;
  return *pool;
}

// A pool handle for the length of one httpRequest.
class LentHandle {
 public:
  LentHandle() : handle_(handlePool().acquire()) {}
  ~LentHandle() {
    if (handle_ != nullptr) handlePool().release(handle_);
  }
  LentHandle(const LentHandle&) = delete;
  LentHandle& operator=(const LentHandle&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

// Kept connections must not leak into the programs the agent runs.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { libcurl().curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { libcurl().curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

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

// "GET" gives "Get": how failure texts name the operation.
std::string operationWord(std::string_view method) {
  std::string out = asciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// The standard reason phrases, for protocols that send only the code.
constexpr std::pair<long, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reasonPhrase(long code) {
  for (const auto& [known, phrase] : kReasonPhrases) {
    if (known == code) return phrase;
  }
  return {};
}

// ---- URLs -----------------------------------------------------------------------------------

struct ParsedUrl {
  UrlHandle handle;
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 in brackets
  int port = 0;        // explicit or the scheme's default
  bool hasUser = false;

  bool sameOrigin(const ParsedUrl& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* value = nullptr;
    if (libcurl().curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK ||
        value == nullptr) {
      return {};
    }
    std::string out(value);
    libcurl().curl_free(value);
    return out;
  }
  std::string text() const { return part(CURLUPART_URL); }
};

// Only http and https, written out in full: libcurl would otherwise guess a scheme for
// "127.0.0.1/status" or speak file://, ftp:// and others.
std::optional<std::string> schemeProblem(std::string_view url) {
  if (startsWithIgnoringAsciiCase(url, "http://") || startsWithIgnoringAsciiCase(url, "https://"))
    return std::nullopt;
  const auto sep = url.find("://");
  const std::string scheme = sep == std::string_view::npos ? "" : std::string(url.substr(0, sep));
  return "unsupported protocol scheme \"" + scheme + "\"";
}

// Parses an absolute http(s) URL; the failure is the text after `Get "url": `.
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

// ---- One exchange ---------------------------------------------------------------------------

struct Exchange {
  std::string statusLine;
  HeaderMap headers;
  std::string lastHeader;
  std::string body;
  bool bodyTooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view raw(data, size * count);
  const std::string_view line = trimBlanks(raw);
  if (raw.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer or a proxy's CONNECT answer came before.
    ex->statusLine.assign(raw);
    ex->headers.clear();
    ex->lastHeader.clear();
  } else if ((raw.starts_with(" ") || raw.starts_with("\t")) && !ex->lastHeader.empty()) {
    if (!line.empty()) ex->headers[ex->lastHeader].append(" ").append(line);  // folded line
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = canonicalHeaderName(trimBlanks(line.substr(0, colon)));
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    auto [it, inserted] = ex->headers.try_emplace(name, value);
    if (!inserted) it->second.append(", ").append(value);
    ex->lastHeader = std::move(name);
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->body.size() + n > kMaxResponseBody) {
    ex->bodyTooLarge = true;
    return 0;  // anything but n aborts the transfer
  }
  ex->body.append(data, n);
  return n;
}

struct RequestState {
  std::string method;  // as sent
  std::string body;
  bool sendBody = false;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
  bool dropCredentials = false;
};

bool isCredentialHeader(std::string_view canonicalName) {
  for (const auto name : kCredentialHeaders) {
    if (name == canonicalName) return true;
  }
  return false;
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

// An empty body still goes out (as "Content-Length: 0") for the methods that normally carry one.
bool methodCarriesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z' && !upper) {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string statusTextFromLine(std::string_view statusLine) {
  while (!statusLine.empty() && (statusLine.back() == '\r' || statusLine.back() == '\n')) {
    statusLine.remove_suffix(1);
  }
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view version = statusLine.substr(0, space);
  std::string_view rest = statusLine.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (version.starts_with("HTTP/2") || version.starts_with("HTTP/3")) {
    const std::string_view code = rest.substr(0, rest.find(' '));
    const bool digits =
        !code.empty() && code.find_first_not_of("0123456789") == std::string_view::npos;
    // A status code has three digits: a longer number is out of range, so the line has no status.
    if (digits && code.size() > 3) return {};
    const std::string_view reason =
        digits && code.size() == 3
            ? reasonPhrase((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'))
            : std::string_view();
    return reason.empty() ? std::string(code) : std::string(code) + " " + std::string(reason);
  }
  return std::string(rest);
}

HttpResponse httpRequest(std::string_view url, std::string_view body, std::string_view method,
                         const HeaderMap& headers, const HttpOptions& opts) {
  const auto deadline = Clock::now() + opts.timeout;

  RequestState req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.body.assign(body);
  std::string currentUrl(url);
  const auto failure = [&](std::string_view reason) {
    return HttpResponse{std::string(kHttpErrorStatus), std::nullopt,
                        redactUrlCredentials(operationWord(req.method) + " \"" + currentUrl +
                                             "\": " + std::string(reason))};
  };

  const auto loaded = loadLibcurl();
  if (!loaded) return failure(loaded.error().message);
  const LibcurlFunctions& curl = **loaded;
  if (!isToken(req.method)) return failure("invalid method \"" + req.method + "\"");
  req.sendBody = !req.body.empty() || methodCarriesBody(req.method);
  for (const auto& [name, value] : headers) {
    const std::string canonical = canonicalHeaderName(name);
    if (!isToken(canonical)) return failure("invalid header field name \"" + canonical + "\"");
    // The value is never quoted: it may be a password.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
      return failure("invalid header field value for \"" + canonical + "\"");
    }
    std::erase_if(req.headers, [&](const auto& h) { return h.first == canonical; });
    req.headers.emplace_back(canonical, value);
  }

  auto firstParsed = parseUrl(url);
  if (auto* problem = std::get_if<std::string>(&firstParsed)) return failure(*problem);
  const ParsedUrl origin = std::move(std::get<ParsedUrl>(firstParsed));
  const std::string originUser = origin.part(CURLUPART_USER);
  const std::string originPassword = origin.part(CURLUPART_PASSWORD);
  std::string target = origin.text();

  const LentHandle lent;
  CURL* const h = lent.get();
  if (h == nullptr) return failure("could not create an HTTP handle");
  for (int redirects = 0;; ++redirects) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return failure("time limit of " + std::to_string(opts.timeout.count()) + " ms exceeded");
    }
    auto parsedTarget = parseUrl(target);
    if (auto* problem = std::get_if<std::string>(&parsedTarget)) return failure(*problem);
    const ParsedUrl& hop = std::get<ParsedUrl>(parsedTarget);

    // Each hop starts from libcurl's defaults; the handle keeps only its caches.
    curl.curl_easy_reset(h);
    Exchange ex;
    char errorText[CURL_ERROR_SIZE] = {};
    const Slist headerList = buildHeaderList(req);
    const std::string proxy = proxyForUrl(hop.scheme, hop.host, hop.port);

    curl.curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
    curl.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // The system bundle alone: libcurl skips its CA cache whenever a CA directory is also set
    // (Debian's default), and would then parse the whole bundle again on every TLS request. The
    // directory holds the same certificates, hashed, so verification is unchanged.
    curl.curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (!opts.caFile.empty()) curl.curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
    curl.curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, kCaCacheSeconds);
    // Set even when empty: an empty text stops libcurl from reading proxy variables itself.
    curl.curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl.curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl.curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl.curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody));
    curl.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl.curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl.curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (opts.basicAuth && !req.dropCredentials) {
      curl.curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl.curl_easy_setopt(h, CURLOPT_USERNAME, opts.basicAuth->user.c_str());
      curl.curl_easy_setopt(h, CURLOPT_PASSWORD, opts.basicAuth->password.c_str());
    }
    setMethodAndBody(h, req);

    const CURLcode rc = curl.curl_easy_perform(h);
    // The handle goes back to the pool once this frame is gone; it must not point into it.
    curl.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl.curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

    if (ex.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return failure("response body exceeds 16 MiB");
    }
    if (rc != CURLE_OK) {
      return failure(errorText[0] != '\0' ? std::string(trimBlanks(errorText))
                                          : std::string(curl.curl_easy_strerror(rc)));
    }

    long code = 0;
    curl.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    const char* location = nullptr;
    curl.curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || location == nullptr || *location == '\0') {
      return HttpResponse{statusTextFromLine(ex.statusLine), std::move(ex.headers),
                          std::move(ex.body)};
    }

    currentUrl = location;
    if (redirects == kMaxRedirects) {
      return failure("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    auto next = parseUrl(currentUrl);
    if (auto* problem = std::get_if<std::string>(&next)) return failure(*problem);
    ParsedUrl& nextUrl = std::get<ParsedUrl>(next);
    if (!nextUrl.sameOrigin(origin)) req.dropCredentials = true;
    if (req.dropCredentials) {
      curl.curl_url_set(nextUrl.handle.get(), CURLUPART_USER, nullptr, 0);
      curl.curl_url_set(nextUrl.handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    } else if (!nextUrl.hasUser && !originUser.empty()) {
      // A relative Location on the same origin keeps the first URL's credentials.
      curl.curl_url_set(nextUrl.handle.get(), CURLUPART_USER, originUser.c_str(), 0);
      if (!originPassword.empty()) {
        curl.curl_url_set(nextUrl.handle.get(), CURLUPART_PASSWORD, originPassword.c_str(), 0);
      }
    }
    target = nextUrl.text();
    currentUrl = target;

    if ((code == 303 && req.method != "HEAD") ||
        ((code == 301 || code == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      req.sendBody = false;
    }
  }
}

}  // namespace corvanel
