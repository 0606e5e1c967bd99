// The daemon's rotating log: a writer that keeps one live file and, at each rotation, renames it
// to name + "." + the local date (YYYYMMDD), starts a fresh one and deletes dated files older than
// seven days. Writes and rotations are serialised so a rotation never splits a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace corvanel {

// Dated files whose date (midnight UTC) lies more than this before a rotation are deleted by it.
inline constexpr std::chrono::hours kLogRetention{168};
// Mode of every live log file the agent creates.
inline constexpr unsigned kLogFileMode = 0640;

class LogFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to file (which may be invalid: then writes fail) until the first rotation. clock gives
  // the time of a rotation (its date and the pruning limit); empty means the system clock.
  LogFile(std::string name, UniqueFd file, Clock clock = {});

  // `Write`: the count written, or a failure when no stream is open or the write failed.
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

  const std::string& path() const { return name; }

 private:
  void reopenForAppend();
  Status prune(std::chrono::system_clock::time_point now);

  std::mutex mu;
  const std::string name;
  UniqueFd file;
  Clock clock;
  bool closedForGood = false;
};

// `NewLogFile`
std::shared_ptr<LogFile> NewLogFile(std::string path, UniqueFd file, LogFile::Clock clock = {});

// The eight-digit local date of t ("20240131"), as dated log files are named.
std::string localDateText(std::chrono::system_clock::time_point t);

// Midnight UTC of an eight-digit date ("20240131"); a failure for anything else, a date that does
// not exist ("20240230") included.
Result<std::chrono::system_clock::time_point> parseLogDate(std::string_view text);

}  // namespace corvanel
