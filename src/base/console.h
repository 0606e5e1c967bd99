// Console printers. Every line is time-stamped, written to the log stream (standard error, or
// the daemon's log file) and kept in corvanelLogs, which travels with the next payload.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvanel {

// The process-wide verbose switch (`-v` of start and integrate).
bool isVerbose();
void setVerbose(bool on);

// Local "YYYY/MM/DD HH:MM:SS " (with the trailing blank), as the log stream and the printers
// stamp their lines.
std::string getTimeStringBuffer();

// Writes one line to the log stream, prefixed with the stream's own date and time.
void writeLogLine(std::string_view message);

// Where the log stream goes: standard error unless a sink is set (the daemon's log file).
// The sink receives whole lines including the prefix and the line end. nullptr restores stderr.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);
// In the daemon process when systemd started it (its unit), every line of the log stream also
// goes to the journal, without the stream's prefix (the journal stamps its entries itself).
// setLogJournal replaces that choice (nullptr: no journal); for tests.
class JournalWriter;
void setLogJournal(std::shared_ptr<const JournalWriter> journal);

// corvanelLogs: bounded in lines and bytes so a long pause or an unreachable node cannot grow
// it (or the next payload) without end; the oldest lines go first. A kept line longer than
// kMaxCorvanelLogLine (a verbose response body can be 16 MiB) is cut there and ends with
// " [cut: <full length> bytes in all]", so one line cannot push out all the others.
inline constexpr std::size_t kMaxCorvanelLogs = 1000;
inline constexpr std::size_t kMaxCorvanelLogBytes = 4 << 20;
inline constexpr std::size_t kMaxCorvanelLogLine = 64 << 10;
std::vector<std::string> copyCorvanelLogs();
std::vector<std::string> takeCorvanelLogs();  // copies and empties under the lock
void clearCorvanelLogs();

namespace detail {
std::string toPart(std::string_view s);
std::string toPart(const char* s);
std::string toPart(const std::string& s);
std::string toPart(double v);
template <std::integral T>
std::string toPart(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}
// Stamp, then each part followed by one blank.
std::string buildMessage(std::initializer_list<std::string> parts);
void printMessage(std::string message, bool toLog);
}  // namespace detail

template <typename... Parts>
void fmtPrintlnWithTime(const Parts&... parts) {
  detail::printMessage(detail::buildMessage({detail::toPart(parts)...}), true);
}

// In verbose mode the same as fmtPrintlnWithTime; otherwise the line is only kept.
template <typename... Parts>
void fmtPrintlnWithTimeVerbose(const Parts&... parts) {
  detail::printMessage(detail::buildMessage({detail::toPart(parts)...}), isVerbose());
}

// A record rendered with its field names: {Host:localhost Port:3306}.
using FieldList = std::vector<std::pair<std::string, std::string>>;
std::string renderFields(const FieldList& fields);

// In verbose mode prints renderFields(fields) as one line on standard output (no stamp, not
// kept); otherwise nothing.
void simpleFmtPrintlnWithTimeVerbose(const FieldList& fields);

// Plain text on standard output (dialogue, banners, check lists), written at once and unbuffered
// so prompts appear before input is read.
void printOut(std::string_view text);
// One line on standard error (the parser's refusals).
void writeStderrLine(std::string_view text);

// For commands whose routines this build does not carry yet: one plain line, status 0.
int notAvailableYet(std::string_view command);

// Reads one line from standard input. nullopt when the input ends before a line end (or the
// line is absurdly long).
std::optional<std::string> readStdinLine();

}  // namespace corvanel
