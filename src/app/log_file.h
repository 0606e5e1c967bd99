// The daemon's rotating log: a writer that keeps one live file and, at each rotation, renames it
// to name + "." + the local date (YYYYMMDD), starts a fresh one and deletes dated files older than
// seven days. Writes and rotations are serialised so a rotation never splits a line. The live
// file is bounded: it stops at a size limit until the next rotation, and nothing is written while
// its file system is nearly full, so a chatty failure cannot fill the disk the host runs on.
// Routine lines may be held in memory and written together (see LogHolding): an append a minute
// costs a page written to disk each minute, however short the line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace corvanel {

// Dated files whose date (midnight UTC) lies more than this before a rotation are deleted by it.
inline constexpr std::chrono::hours kLogRetention{168};
// Mode of every live log file the agent creates.
inline constexpr unsigned kLogFileMode = 0640;

// The live file takes no more lines once it would grow past this, until the next rotation.
inline constexpr std::uint64_t kLogSizeLimit = 50ULL << 20;
// Nothing is written while the log's file system has less than this free for unprivileged use.
inline constexpr std::uint64_t kLogFreeSpaceFloor = 64ULL << 20;
// Free space is asked at most this often (statvfs per line would cost more than the line).
inline constexpr std::chrono::seconds kLogSpaceCheckInterval{5};

// Bytes available to unprivileged users on the file system holding path (statvfs).
[[nodiscard]] Result<std::uint64_t> freeSpaceOf(const std::string& path);

struct LogLimits {
  std::uint64_t sizeLimit = kLogSizeLimit;
  std::uint64_t freeSpaceFloor = kLogFreeSpaceFloor;
  std::chrono::steady_clock::duration spaceCheckInterval = kLogSpaceCheckInterval;
  // Empty: freeSpaceOf. A failure to ask counts as enough space.
  std::function<Result<std::uint64_t>(const std::string&)> freeSpace;
};

// The daemon holds routine lines at most this long before writing them.
inline constexpr std::chrono::minutes kLogHoldWindow{10};

// Which lines may wait in memory, and for how long. A routine line that follows another routine
// line is held; the first of a run is written at once, so the log shows at once that posting
// works (again). Held lines are written, in order and before anything else, when a line that is
// not routine comes, when a routine line comes and the oldest held one is window old (or
// FlushIfDue finds so), and on Flush, Rotate and WriteLast. A held line counts as written.
struct LogHolding {
  std::chrono::steady_clock::duration window{};  // zero: every line is written at once
  std::function<bool(std::string_view line)> routine;
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};

class LogFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to file (which may be invalid: then writes fail) until the first rotation. clock gives
  // the time of a rotation (its date and the pruning limit); empty means the system clock.
  LogFile(std::string name, UniqueFd file, Clock clock = {}, LogLimits limits = {},
          LogHolding holding = {});

  // `Write`: the count written, or a failure when no stream is open, the write failed or the
  // line was dropped. A line that would take the live file past the size limit is dropped, and
  // the first such line is replaced by one saying so (which still fits under the limit); from
  // then on lines are dropped until the next rotation. While free space is below the floor,
  // lines are dropped, with one line when that starts and one when space is back.
  [[nodiscard]] Result<std::size_t> Write(std::string_view bytes);

  // `Rotate`: closes the stream, renames the live file to its dated name, opens a fresh live
  // file and prunes dated files. After a failed close or rename the live file is reopened for
  // appending, so the caller's report of the failure and later lines are not lost. A fresh file
  // that cannot be opened is not reported: writes fail until the next rotation. Pruning stops
  // at the first name that starts like the live file but does not end in a date.
  [[nodiscard]] Status Rotate();

  // Writes bytes and closes the stream for good: nothing written after it (by another task on
  // its way out) can follow the process's last line.
  void WriteLast(std::string_view bytes);

  // Writes the held lines (all of them, or only once the oldest is the window old).
  void Flush();
  void FlushIfDue();
  // When the held lines are due (by holding.now), or nullopt when none are held.
  std::optional<std::chrono::steady_clock::time_point> heldDue();

  const std::string& path() const { return name; }

 private:
  Result<std::size_t> writeNow(std::string_view bytes);
  void writeHeld();
  bool heldAreDue();
  void reopenForAppend();
  void takeSizeOfFile();
  Status prune(std::chrono::system_clock::time_point now);
  // Status of the size limit and the free space for a line of n bytes: empty to write it.
  std::optional<std::string> refusal(std::size_t n);
  bool spaceIsLow();
  void writeNotice(std::string_view text);

  std::mutex mu;
  const std::string name;
  UniqueFd file;
  Clock clock;
  LogLimits limits;
  bool closedForGood = false;
  std::uint64_t size = 0;  // bytes in the live file
  bool full = false;       // the size-limit line was written; no more lines until rotation
  bool lowSpace = false;
  std::optional<std::chrono::steady_clock::time_point> lastSpaceCheck;
  LogHolding holding;
  std::vector<std::string> held;
  std::chrono::steady_clock::time_point heldSince;
  bool lastWasRoutine = false;
};

// Opens the daemon's log file at path with flags (O_CREAT creates it with mode), as the
// launcher and every rotation do: never through a symbolic link, only a regular file owned by
// root or the agent's user, and not in a directory that others may write unless it is sticky
// and owned by root (as /tmp). "open <path>: refused, ..." says which rule refused it.
[[nodiscard]] Result<UniqueFd> openLogFile(const std::string& path, int flags,
                                           mode_t mode = kLogFileMode);

// `NewLogFile`
std::shared_ptr<LogFile> NewLogFile(std::string path, UniqueFd file, LogFile::Clock clock = {},
                                    LogLimits limits = {}, LogHolding holding = {});

// The eight-digit local date of t ("20240131"), as dated log files are named.
std::string localDateText(std::chrono::system_clock::time_point t);

// Midnight UTC of an eight-digit date ("20240131"); a failure for anything else, a date that does
// not exist ("20240230") included.
Result<std::chrono::system_clock::time_point> parseLogDate(std::string_view text);

}  // namespace corvanel
