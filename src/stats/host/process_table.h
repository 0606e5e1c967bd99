// The process list as one reading: each process's stat, status and cmdline files are read once
// per pass, and the full list and both top-five lists are built from that reading. Parsers are
// pure; readProcessTable does the I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stats/host/host_paths.h"
#include "stats/types.h"

namespace corvanel {

// The fields of /proc/<pid>/stat the agent uses; times in clock ticks, rss in pages.
struct ProcStat {
  std::string comm;  // between the first "(" and the LAST ")": a name may hold both
  char state = 0;
  std::int32_t ppid = 0;
  std::uint64_t utime = 0, stime = 0, blkioTicks = 0, starttime = 0;
  std::int32_t threads = 0;
  std::int64_t rssPages = 0;
};
[[nodiscard]] Result<ProcStat> parseProcStat(std::string_view text);

// The lines of /proc/<pid>/status the agent uses; each absent when its line is missing.
struct ProcStatus {
  std::optional<char> state;
  std::optional<std::uint32_t> realUid;
};
ProcStatus parseProcStatus(std::string_view text);

// cmdline's arguments: split at NUL bytes, empty pieces dropped, joined with single blanks.
std::string joinCmdline(std::string_view raw);

// "running", "sleep", "stop", "idle", "lock", "wait", "zombie" for R S T I L W Z; "" otherwise.
std::string stateWord(std::optional<char> letter);

// One process as the pass reports it: the full-list record and the two rounded percentages the
// top-five lists rank by (absent when the value could not be read: such a process is left out
// of that ranking).
struct ProcessRecord {
  SingleProcess process;
  std::optional<double> cpuPercent;
  std::optional<double> memoryPercent;
};

// What turns raw ticks and pages into the reported values.
struct ProcessClock {
  std::int64_t nowMs = 0;                // Unix milliseconds of the reading
  std::optional<std::int64_t> bootTime;  // Unix seconds (btime of /proc/stat)
  std::uint64_t memTotal = 0;            // bytes; 0 when unknown
  std::int64_t ticksPerSecond = 100;
  std::int64_t pageSize = 4096;
};

// The record of one process from its three files' texts (nullopt: that file could not be read).
// Every value is taken on its own; a missing one leaves its member empty.
ProcessRecord buildProcessRecord(std::int32_t pid, const std::optional<std::string_view>& stat,
                                 const std::optional<std::string_view>& status,
                                 const std::optional<std::string_view>& cmdline,
                                 const ProcessClock& clock,
                                 const std::function<std::string(std::uint32_t)>& userName);

// Reads every numeric directory of paths.proc, in ascending pid order. A process that ends
// while it is read still yields its record, with the values that were read. Fails only when
// the directory itself cannot be listed ("open /proc: reason").
[[nodiscard]] Result<std::vector<ProcessRecord>> readProcessTable(
    const HostPaths& paths, const ProcessClock& clock,
    const std::function<std::string(std::uint32_t)>& userName);

}  // namespace corvanel
