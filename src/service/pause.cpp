#include "service/pause.h"

#include <string>

#include "base/console.h"
#include "base/http.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "base/url.h"
#include "service/get_node.h"

namespace corvanel {
namespace {

// Printed for every status but "200 OK", so also when the core answered with an HTTP error.
const char* const kCoreUnreachable = "could not successfully connect to velmoria core service";

// tail is appended unescaped, so it must bring its leading "/" and any query ready for use.
std::string serverUrl(const RequestConfig& rc, std::string_view tail) {
  return settings().coreUrl + "server/" + escapePathSegment(rc.config.Uid) + std::string(tail);
}

}  // namespace

// "1w2d" closes two parts, 604800 + 2 * 86400 = 777600. Text with no closing letter, such as "90"
// or "", returns 0.
Result<std::int64_t> parseDurationString(std::string_view text) {
  const auto bad = [] { return fail("could not convert duration part to integer"); };
  std::int64_t seconds = 0;
  std::size_t partStart = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // decodeRune moves pos past the character, which is why the loop has no increment.
    if (isNumberRune(decodeRune(text, pos))) continue;
    // A part is the digits since the previous part and this character; its number is all of
    // it but the last byte.
    const std::string_view part = text.substr(partStart, pos - partStart);
    partStart = pos;
    const auto number = parseI32(part.substr(0, part.size() - 1));
    if (!number) return bad();
    // Setting bit 0x20 folds ASCII upper case to lower: 'W' (0x57) becomes 'w' (0x77).
    switch (part.back() | 0x20) {
      case 'w':
        seconds += std::int64_t{*number} * 604800;
        break;
      case 'd':
        seconds += std::int64_t{*number} * 86400;
        break;
      case 'h':
        seconds += std::int64_t{*number} * 3600;
        break;
      case 'm':
        seconds += std::int64_t{*number} * 60;
        break;
      default:
        break;
    }
    // Each part adds less than 2^51, so checking after each one keeps the sum far from overflow.
    if (seconds > kMaxDurationSeconds) return bad();
  }
  return seconds;
}

bool pauseServer(std::string_view duration, std::int64_t now) {
  const auto seconds = parseDurationString(duration);
  if (!seconds) {
    fmtPrintlnWithTime(seconds.error().message);
    return false;
  }
  std::int64_t until = 0;
  if (__builtin_add_overflow(now, *seconds, &until)) {
    fmtPrintlnWithTime("could not convert duration part to integer");
    return false;
  }
  if (until <= now) {
    fmtPrintlnWithTime("pause time can not be before now");
    return false;
  }
  const auto rc = getRequestConfig(true);
  if (!rc) {
    fmtPrintlnWithTime("Unable to get config: " + rc.error().message + ". Try again.");
    return false;
  }
  const HttpResponse r = httpRequest(serverUrl(*rc, "/pause?pause_until=" + std::to_string(until)),
                                     "", "GET", rc->headers);
  const bool paused = r.status == "200 OK";
  fmtPrintlnWithTime(paused ? std::string("corvanel paused")
                            : std::string("corvanel could not pause: ") + kCoreUnreachable);
  return paused;
}

bool unpauseServer() {
  const auto rc = getRequestConfig(true);
  if (!rc) {
    fmtPrintlnWithTime("Unable to get config: " + rc.error().message + ". Try again.");
    return false;
  }
  const HttpResponse r = httpRequest(serverUrl(*rc, "/unpause"), "", "GET", rc->headers);
  const bool unpaused = r.status == "200 OK";
  fmtPrintlnWithTime(unpaused ? std::string("corvanel unpaused")
                              : std::string("corvanel could not unpause: ") + kCoreUnreachable);
  return unpaused;
}

std::pair<bool, std::int64_t> isPaused() {
  const auto rc = getRequestConfig(true);
  if (!rc) {
    fmtPrintlnWithTime("Unable to get config: " + rc.error().message + ". Try again.");
    // The 0 is no end time here, merely the lack of one.
    return {true, 0};
  }
  const HttpResponse r = httpRequest(serverUrl(*rc, "/check-pause"), "", "GET", rc->headers);
  if (r.status != "200 OK") {
    fmtPrintlnWithTime(std::string("unable to check pause status: ") + kCoreUnreachable);
    return {false, 0};
  }
  bool paused = false;
  std::int64_t until = 0;
  auto doc = parseJsonObject(r.body);
  Status decoded =
      doc ? decodeMember(*doc, "is_paused", paused) : Status(std::unexpected(doc.error()));
  // Runs only after is_paused decoded, which also means doc holds a value and may be dereferenced.
  if (decoded) decoded = decodeMember(*doc, "pause_until", until);
  if (!decoded) {
    fmtPrintlnWithTime("Unable to parse server response: " + r.status +
                       ", error: " + decoded.error().message + verboseResponse(r.body));
    return {false, 0};
  }
  return paused ? std::pair{true, until} : std::pair{false, std::int64_t{0}};
}

}  // namespace corvanel
