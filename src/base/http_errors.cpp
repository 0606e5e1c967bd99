// Failures of httpRequest in words an operator acts on: which address refused, how long was
// waited for what, which name did not resolve; and the cause shown beside an integration's
// "could not fetch ..." line.
#include <cerrno>

#include "base/error.h"
#include "base/http_internal.h"
#include "base/redact.h"
#include "base/unicode.h"

namespace corvanel {
namespace http_internal {

std::string timedOutText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0)
    return "timed out after " + std::to_string(limit.count() / 1000) + " s";
  return "timed out after " + std::to_string(limit.count()) + " ms";
}

std::string transferFailureText(const TransferFailure& f, std::chrono::milliseconds limit) {
  const std::string peer = (f.viaProxy ? "proxy " : "") + f.endpoint;
  switch (f.code) {
    case CURLE_COULDNT_CONNECT:
      if (f.osErrno == ECONNREFUSED) return "connection to " + peer + " refused";
      if (f.osErrno != 0)
        return "could not connect to " + peer + ": " + errnoText(static_cast<int>(f.osErrno));
      return f.curlText;
    case CURLE_OPERATION_TIMEDOUT:
      return timedOutText(limit) +
             (f.connected ? " waiting for the answer from " : " connecting to ") + peer;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "name not resolved: " + f.endpoint.substr(0, f.endpoint.rfind(':'));
    default:
      return f.curlText;
  }
}

}  // namespace http_internal

namespace {

// The most bytes of a body shown as an excerpt beside a status.
constexpr std::size_t kExcerptBytes = 80;

// The body on one line, blanks collapsed, secrets masked, cut before a character when long.
std::string excerpt(std::string_view body) {
  const std::string masked = redactUrlCredentials(redactJsonPasswords(body));
  std::string line;
  for (const char c : masked) {
    const bool blank = static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7f;
    if (blank) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.size() <= kExcerptBytes) return line;
  std::size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line + "\u2026 (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace

std::string httpBodySummary(const HttpResponse& r) {
  if (r.body.empty()) return "an empty body";
  std::string type;
  if (r.headers) {
    if (const auto it = r.headers->find("Content-Type"); it != r.headers->end()) {
      type = std::string(trimSpace(std::string_view(it->second).substr(0, it->second.find(';'))));
    }
  }
  const std::string size =
      std::to_string(r.body.size()) + (r.body.size() == 1 ? " byte" : " bytes");
  return type.empty() ? size + " without a content type" : size + " of " + type;
}

std::string httpFailureReason(std::string_view failureText) {
  // The URL is the operator's own; the reason is what is new.
  const auto open = failureText.find(" \"");
  if (open == std::string_view::npos) return std::string(failureText);
  const auto close = failureText.find("\": ", open + 2);
  if (close == std::string_view::npos) return std::string(failureText);
  return std::string(failureText.substr(close + 3));
}

std::string httpFailureCause(const HttpResponse& r) {
  if (r.status == kHttpErrorStatus) return httpFailureReason(r.body);
  // The status is in the caller's own line already.
  const std::string shown = excerpt(r.body);
  return shown.empty() ? "an empty body" : "the page says \"" + shown + "\"";
}

}  // namespace corvanel
