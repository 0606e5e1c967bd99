// Console printers: time-stamped lines kept in the bounded corvanelLogs list and written to the
// log stream (standard error unless a sink is set), plus plain output to standard output.
#include "base/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "base/fd.h"
#include "base/journal.h"
#include "base/settings.h"

namespace corvanel {
namespace {

// Relaxed order is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> gVerbose{false};

struct LogList {
  std::mutex mu;
  std::deque<std::string> lines;
  std::size_t bytes = 0;  // sum of the lines' sizes
};

// The copy of a message that is kept: cut at kMaxCorvanelLogLine, on a UTF-8 character
// boundary, with the marker and the full length after it.
std::string keptCopy(const std::string& message) {
  if (message.size() <= kMaxCorvanelLogLine) return message;
  std::size_t cut = kMaxCorvanelLogLine;
  // Continuation bytes look like 10xxxxxx, and a character has at most three, so three steps back
  // suffice. If a three-byte character starts at 65535, the cut at 65536 falls on its second byte
  // and moves back to 65535.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  std::string kept = message.substr(0, cut);
  kept.append(" [cut: ");
  kept.append(std::to_string(message.size()));
  kept.append(" bytes in all]");
  return kept;
}

// Built on first use, so code running during static initialisation can already log.
LogList& logList() {
  static LogList list;
  return list;
}

struct LogStream {
  std::mutex mu;
  LogSink sink;
  // In the daemon process that systemd started, each line also goes to the journal: the
  // daemon's standard error is its own log file. Chosen on the first line.
  std::shared_ptr<const JournalWriter> journal;
  bool journalChosen = false;
};
LogStream& logStream() {
  static LogStream stream;
  return stream;
}

// Console output is best effort: with nowhere left to report a failed write, it is dropped.
void writeBestEffort(int fd, std::string_view data) { static_cast<void>(writeAll(fd, data)); }

}  // namespace

bool isVerbose() { return gVerbose.load(std::memory_order_relaxed); }
void setVerbose(bool on) { gVerbose.store(on, std::memory_order_relaxed); }

std::string getTimeStringBuffer() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void writeLogLine(std::string_view message) {
  std::string line = getTimeStringBuffer();
  line.append(message);
  line.push_back('\n');
  auto& stream = logStream();
  std::lock_guard lock(stream.mu);
  if (!stream.journalChosen) {
    const EnvLookup env = processEnvironment();
    if (startedBySystemd(env) && env(kDaemonMarker) == "1")
      stream.journal = JournalWriter::connect();
    stream.journalChosen = true;
  }
  if (stream.sink) {
    stream.sink(line);
  } else {
    writeBestEffort(STDERR_FILENO, line);
  }
  if (stream.journal) stream.journal->send(message);
}

// Waits for a line being written, so once this returns the previous sink is no longer running.
void setLogSink(LogSink sink) {
  auto& stream = logStream();
  std::lock_guard lock(stream.mu);
  stream.sink = std::move(sink);
}

void setLogJournal(std::shared_ptr<const JournalWriter> journal) {
  auto& stream = logStream();
  std::lock_guard lock(stream.mu);
  stream.journal = std::move(journal);
  stream.journalChosen = true;
}

std::vector<std::string> copyCorvanelLogs() {
  auto& list = logList();
  std::lock_guard lock(list.mu);
  return {list.lines.begin(), list.lines.end()};
}

std::vector<std::string> takeCorvanelLogs() {
  auto& list = logList();
  std::lock_guard lock(list.mu);
  // Moves the strings out, leaving husks in the list; the clear and the zeroed byte count must
  // follow under the same lock.
  std::vector<std::string> out(std::make_move_iterator(list.lines.begin()),
                               std::make_move_iterator(list.lines.end()));
  list.lines.clear();
  list.bytes = 0;
  return out;
}

void clearCorvanelLogs() {
  auto& list = logList();
  std::lock_guard lock(list.mu);
  list.lines.clear();
  list.bytes = 0;
}

namespace detail {

std::string toPart(std::string_view s) { return std::string(s); }
std::string toPart(const char* s) { return s ? std::string(s) : std::string(); }
std::string toPart(const std::string& s) { return s; }
std::string toPart(double v) {
  char buf[64];
  // Gives the shortest text that reads back as the same value, such as 0.1, whatever the locale;
  // 64 bytes hold any double.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string buildMessage(std::initializer_list<std::string> parts) {
  std::string message = getTimeStringBuffer();
  for (const auto& part : parts) {
    message.append(part);
    message.push_back(' ');
  }
  return message;
}

void printMessage(std::string message, bool toLog) {
  {
    // The block ends the list's lock before the stream is written. Only the kept copy is cut; the
    // stream gets the full message, with writeLogLine's stamp before the message's own.
    std::string kept = keptCopy(message);
    auto& list = logList();
    std::lock_guard lock(list.mu);
    list.bytes += kept.size();
    list.lines.push_back(std::move(kept));
    // The newest line always survives, since one kept line is far below the byte limit, so front()
    // never meets an empty list. With lines cut at 64 KiB plus marker, 63 fit in 4 MiB and the
    // 64th pushes out the oldest.
    while (list.lines.size() > kMaxCorvanelLogs || list.bytes > kMaxCorvanelLogBytes) {
      list.bytes -= list.lines.front().size();
      list.lines.pop_front();
    }
  }
  if (toLog) writeLogLine(message);
}

}  // namespace detail

std::string renderFields(const FieldList& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(name);
    out.push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return out;
}

void simpleFmtPrintlnWithTimeVerbose(const FieldList& fields) {
  if (!isVerbose()) return;
  std::string line = renderFields(fields);
  line.push_back('\n');
  printOut(line);
}

void printOut(std::string_view text) { writeBestEffort(STDOUT_FILENO, text); }

void writeStderrLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  writeBestEffort(STDERR_FILENO, line);
}

namespace {
constexpr std::size_t kMaxInputLine = 64 * 1024;
}  // namespace

int notAvailableYet(std::string_view command) {
  printOut(std::string(command) + ": not available in this build yet\n");
  return 0;
}

std::optional<std::string> readStdinLine() {
  std::string line;
  char c = 0;
  for (;;) {
    // Reading single bytes leaves whatever follows the line end in the descriptor for the next
    // reader.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    // Checked after the line end, so exactly 65536 characters still pass; one more gives nullopt
    // and leaves the rest of that line unread.
    if (line.size() >= kMaxInputLine) return std::nullopt;
    line.push_back(c);
  }
}

}  // namespace corvanel
