// The process list as one reading: each process's stat, status and cmdline files are read once
// per pass, and the full list and both top-five lists are built from that reading. Kernel
// threads are cheaper: their cmdline is never read and their status only when first seen.
// Parsers are pure; readProcessTable does the I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/host_paths.h"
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
  // PF_KTHREAD in the flags word: a thread of the kernel's own, with no memory of its own.
  bool kernelThread = false;
};
[[nodiscard]] Result<ProcStat> parseProcStat(std::string_view text);

// The lines of /proc/<pid>/status the agent uses; each absent when its line is missing.
struct ProcStatus {
  std::optional<char> state;
  std::optional<std::uint32_t> realUid;
  std::optional<std::uint32_t> effectiveUid;
};
ProcStatus parseProcStatus(std::string_view text);

// cmdline's arguments: split at NUL bytes, empty pieces dropped, joined with single blanks.
std::string joinCmdline(std::string_view raw);

// "running", "sleep", "stop", "idle", "lock", "wait", "zombie" for R S T I L W Z; "" otherwise.
std::string stateWord(std::optional<char> letter);

// The COMMAND column of `ps aux` (procps-ng) for a process: its cmdline with the trailing NULs
// dropped and every other NUL or line feed shown as a blank (so empty arguments leave two
// blanks), other control characters as "?"; "[comm]" when cmdline is empty (kernel threads),
// followed by " <defunct>" for a zombie; "?" when cmdline holds only NULs. ps cuts the line at
// 128 KiB, which leaves the command `limit` bytes behind the usual column widths.
// Bytes past 0x7F are kept as they are: ps's treatment of them cannot make or break a match of
// the ASCII names searched for.
inline constexpr std::size_t kPsCommandLimit = 131072 - 65;
std::string psCommand(std::string_view rawCmdline, std::string_view comm, bool zombie,
                      std::size_t limit = kPsCommandLimit);

// The command's limit where the kernel's pid_max is `pidMax`: ps makes its PID column as wide as
// pid_max has digits (5 for the kernel's usual 32768, kPsCommandLimit's; 7 for the 4194304
// that systemd sets, and that a new PID namespace starts with).
std::size_t psCommandLimitFor(std::int64_t pidMax);

// The USER column of `ps aux` (procps-ng) for an effective user: its name, or the decimal id
// when it has none; a text wider than the column's 8 cells keeps its first 7 bytes and a "+".
// ps counts cells in the locale its environment names: under UTF-8 one per character, and an
// 8th byte inside a multi-byte character gives the decimal id, whole; otherwise one per byte,
// each byte past 0x7F shown as "?".
std::string psUserColumn(std::string_view name, std::uint32_t uid, bool utf8);

// Whether the locale named by this process's environment (LC_ALL, LC_CTYPE, LANG), which a ps
// started from here would take, has UTF-8 characters.
bool environmentLocaleIsUtf8();

// One process as the pass reports it: the full-list record and the two rounded percentages the
// top-five lists rank by (absent when the value could not be read: such a process is left out
// of that ranking).
struct ProcessRecord {
  SingleProcess process;
  std::optional<double> cpuPercent;
  std::optional<double> memoryPercent;
  // What `ps aux` lists for it (the software search matches these); psListed is false when
  // its stat or status could not be read, as for a process that ended: ps skips those.
  bool psListed = false;
  std::uint32_t effectiveUid = 0;
  std::string psCommand;
};

// What turns raw ticks and pages into the reported values.
struct ProcessClock {
  std::int64_t nowMs = 0;                // Unix milliseconds of the reading
  std::optional<std::int64_t> bootTime;  // Unix seconds (btime of /proc/stat)
  std::uint64_t memTotal = 0;            // bytes; 0 when unknown
  std::int64_t ticksPerSecond = 100;
  std::int64_t pageSize = 4096;
  std::size_t psCommandLimit = kPsCommandLimit;  // psCommandLimitFor this host's pid_max
};

// The record of one process from its three files' texts (nullopt: that file could not be read).
// Every value is taken on its own; a missing one leaves its member empty.
ProcessRecord buildProcessRecord(std::int32_t pid, const std::optional<std::string_view>& stat,
                                 const std::optional<std::string_view>& status,
                                 const std::optional<std::string_view>& cmdline,
                                 const ProcessClock& clock,
                                 const std::function<std::string(std::uint32_t)>& userName);
// The same from the parsed stat and status.
ProcessRecord buildProcessRecord(std::int32_t pid, const Result<ProcStat>& stat,
                                 const ProcStatus& status,
                                 const std::optional<std::string_view>& cmdline,
                                 const ProcessClock& clock,
                                 const std::function<std::string(std::uint32_t)>& userName);

// The user ids of the kernel threads of one reading, kept for the next. A kernel thread never
// runs a program and keeps the credentials it was created with, so the status file of one
// (a pid with the same start time, under the same /proc) needs reading only once. Overlapping
// passes may share it: each takes the table as it stands and leaves its own in its place.
class KernelThreadIds {
 public:
  struct Entry {
    std::int32_t pid = 0;
    std::uint64_t starttime = 0;
    std::optional<std::uint32_t> realUid, effectiveUid;
  };
  struct Table {
    std::string procRoot;
    std::vector<Entry> entries;  // ascending pid
  };

  std::shared_ptr<const Table> load() const {
    std::lock_guard lock(mu_);
    return table_;
  }
  void store(Table table) {
    auto next = std::make_shared<const Table>(std::move(table));
    std::lock_guard lock(mu_);
    table_.swap(next);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Table> table_;
};

// Reads every numeric directory of paths.proc, in ascending pid order. A process that ends
// while it is read still yields its record, with the values that were read. Fails only when
// the directory itself cannot be listed ("open /proc: reason"). A kernel thread's cmdline is
// not read: it is always empty. Its user ids come from kernelThreads when that holds the same
// thread, and from its status file otherwise; kernelThreads is then left with this reading's
// kernel threads. Without it, every kernel thread's status is read.
[[nodiscard]] Result<std::vector<ProcessRecord>> readProcessTable(
    const HostPaths& paths, const ProcessClock& clock,
    const std::function<std::string(std::uint32_t)>& userName,
    KernelThreadIds* kernelThreads = nullptr);

}  // namespace corvanel
