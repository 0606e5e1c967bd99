// httpRequest over libcurl. Redirects are followed here rather than by libcurl so credentials can
// be dropped when a redirect changes origin, and proxies are chosen here because libcurl ignores
// the upper-case HTTP_PROXY and would proxy loopback status pages. The request's building, one
// transfer and the failure texts are in http_request.cpp, http_transfer.cpp and http_errors.cpp.
#include "base/http.h"

#include "base/http_internal.h"
#include "base/redact.h"

namespace corvanel {

using namespace http_internal;

// After each character, upper records whether it was "-", so a digit also ends the capital
// position: "x-1AB" becomes "X-1ab". Bytes other than ASCII letters pass through unchanged.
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

// Each pass of the loop makes one transfer to target, then either returns or prepares the next
// hop. The deadline is fixed once, so redirects share a single time budget instead of restarting
// it.
HttpResponse httpRequest(std::string_view url, std::string_view body, std::string_view method,
                         const HeaderMap& headers, const HttpOptions& opts) {
  const auto deadline = Clock::now() + opts.timeout;
  std::string operation = operationWord(method.empty() ? "GET" : method);
  std::string currentUrl(url);
  // Captures operation and currentUrl by reference, so a failure names the hop being worked on at
  // that moment, not the first request.
  const auto failure = [&](std::string_view reason) {
    return HttpResponse{
        std::string(kHttpErrorStatus), std::nullopt,
        redactUrlCredentials(operation + " \"" + currentUrl + "\": " + std::string(reason))};
  };

  const auto loaded = loadLibcurl();
  if (!loaded) return failure(loaded.error().message);
  auto built = buildRequest(method, body, headers);
  if (auto* problem = std::get_if<std::string>(&built)) return failure(*problem);
  RequestState req = std::move(std::get<RequestState>(built));

  auto firstParsed = parseUrl(url);
  if (auto* problem = std::get_if<std::string>(&firstParsed)) return failure(*problem);
  // Stays the first URL throughout: later hops are compared with it, and its user and password are
  // kept for redirects that carry none.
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
    // The cast truncates, so less than one millisecond left counts as expired. The text reports
    // the whole limit, not the remainder.
    if (remaining.count() <= 0) return failure(timedOutText(opts.timeout));
    auto parsedTarget = parseUrl(target);
    if (auto* problem = std::get_if<std::string>(&parsedTarget)) return failure(*problem);

    Exchange ex;
    if (auto problem =
            transferOnce(h, target, std::get<ParsedUrl>(parsedTarget), req, opts, remaining, ex)) {
      return failure(*problem);
    }
    const long code = ex.code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    // A redirect code without a Location is handed back as an ordinary response.
    if (!redirect || ex.location.empty()) {
      return HttpResponse{statusTextFromLine(ex.statusLine), std::move(ex.headers),
                          std::move(ex.body)};
    }

    // Set before the checks below so that their failures name the address redirected to.
    currentUrl = ex.location;
    // With a limit of 10, the tenth redirect is still followed and the eleventh fails, after at
    // most eleven transfers.
    if (redirects == kMaxRedirects) {
      return failure("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    auto next = parseUrl(currentUrl);
    if (auto* problem = std::get_if<std::string>(&next)) return failure(*problem);
    ParsedUrl& nextUrl = std::get<ParsedUrl>(next);
    // This function never sets the flag back, so a chain that leaves the first origin and later
    // returns to it still goes without credentials.
    if (!nextUrl.sameOrigin(origin)) req.dropCredentials = true;
    if (req.dropCredentials) {
      // A null part removes it from the URL, which also discards a user or password that the
      // Location itself supplied.
      libcurl().curl_url_set(nextUrl.handle.get(), CURLUPART_USER, nullptr, 0);
      libcurl().curl_url_set(nextUrl.handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    } else if (!nextUrl.hasUser && !originUser.empty()) {
      // A relative Location on the same origin keeps the first URL's credentials.
      libcurl().curl_url_set(nextUrl.handle.get(), CURLUPART_USER, originUser.c_str(), 0);
      if (!originPassword.empty()) {
        libcurl().curl_url_set(nextUrl.handle.get(), CURLUPART_PASSWORD, originPassword.c_str(), 0);
      }
    }
    // Rebuilt after the credential edits, so the next transfer uses the adjusted URL.
    target = nextUrl.text();
    currentUrl = target;
    followRedirectMethod(req, code);
    // The redirect may have changed the method, for example POST to GET on a 303, and later
    // failure texts must open with the new one.
    operation = operationWord(req.method);
  }
}

}  // namespace corvanel
