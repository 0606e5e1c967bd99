// One transfer of httpRequest: a handle lent from the process's pool, its options (protocols,
// proxy, TLS trust, the time left of the overall limit), the answer's status line, headers and
// body captured, and what libcurl said when it failed.
#include <sys/socket.h>

#include <mutex>

#include "base/http_internal.h"
#include "base/proxy.h"
#include "base/text_lines.h"

namespace corvanel::http_internal {
namespace {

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

// Kept connections must not leak into the programs the agent runs.
curl_socket_t openCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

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

void setTransportOptions(CURL* h, const std::string& proxy, const HttpOptions& opts,
                         std::chrono::milliseconds remaining) {
  const LibcurlFunctions& curl = libcurl();
  curl.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExecSocket);
  curl.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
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
}

// The "host:port" a failed transfer was connecting to: the proxy when one was used.
std::string endpointOf(const ParsedUrl& hop, const std::string& proxy) {
  if (proxy.empty()) return hop.host + ":" + std::to_string(hop.port);
  const auto parsed = parseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
  const auto* p = std::get_if<ParsedUrl>(&parsed);
  return p == nullptr ? std::string("the proxy") : p->host + ":" + std::to_string(p->port);
}

}  // namespace

LentHandle::LentHandle() : handle_(handlePool().acquire()) {}
LentHandle::~LentHandle() {
  if (handle_ != nullptr) handlePool().release(handle_);
}

std::optional<std::string> transferOnce(CURL* h, const std::string& target, const ParsedUrl& hop,
                                        const RequestState& req, const HttpOptions& opts,
                                        std::chrono::milliseconds remaining, Exchange& ex) {
  const LibcurlFunctions& curl = libcurl();
  // Each hop starts from libcurl's defaults; the handle keeps only its caches.
  curl.curl_easy_reset(h);
  char errorText[CURL_ERROR_SIZE] = {};
  const Slist headerList = buildHeaderList(req);
  const std::string proxy = proxyForUrl(hop.scheme, hop.host, hop.port);

  curl.curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  setTransportOptions(h, proxy, opts, remaining);
  curl.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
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

  if (ex.bodyTooLarge || rc == CURLE_FILESIZE_EXCEEDED) return "response body exceeds 16 MiB";
  if (rc != CURLE_OK) {
    TransferFailure f;
    f.code = rc;
    curl.curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &f.osErrno);
    curl_off_t connectTime = 0;
    curl.curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
    f.connected = connectTime > 0;
    f.curlText = errorText[0] != '\0' ? std::string(trimBlanks(errorText))
                                      : std::string(curl.curl_easy_strerror(rc));
    f.endpoint = endpointOf(hop, proxy);
    f.viaProxy = !proxy.empty();
    return transferFailureText(f, opts.timeout);
  }

  curl.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.code);
  const char* location = nullptr;
  curl.curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) ex.location = location;
  return std::nullopt;
}

}  // namespace corvanel::http_internal
