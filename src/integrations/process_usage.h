// The CPU and memory probe of an integrated server's own processes, giving what an operator
// would read by hand: `pidof <name>`, then `ps -p <pid> -o %cpu=` and `ps -p <pid> -o rss=`, each
// piped into awk for two decimals. The answers are read from /proc with the rules of procps-ng's
// pidof and ps; the few inputs those rules are not carried over for (a program given as a path,
// a text that is not one plain pid) still run the commands. Each integration words its own
// failure messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stats/collection_context.h"

namespace corvanel {

// The processes are read under ctx.paths.proc; the commands run through ctx.run and
// ctx.runPipeline.

// Whether every one of the programs is an executable on the search path (ctx.commandFound).
bool allOnSearchPath(const CollectionContext& ctx,
                     std::initializer_list<std::string_view> programs);

// `pidof <program>`, its output trimmed (one or more pids separated by blanks).
[[nodiscard]] Result<std::string> pidofOutput(const CollectionContext& ctx,
                                              std::string_view program);

// The pid texts of a pidof output, split at blanks.
std::vector<std::string> splitPids(std::string_view pidofText);

// `ps -p <pid> -o %cpu=` piped into awk `{ printf("%.2f", $1) }`, trimmed: percent of one CPU.
[[nodiscard]] Result<std::string> psCpuText(const CollectionContext& ctx, std::string_view pid);
// `ps -p <pid> -o rss=` piped into awk `{ printf("%.2f", $1 / 1024) }`, trimmed: resident MiB.
[[nodiscard]] Result<std::string> psMemoryMibText(const CollectionContext& ctx,
                                                  std::string_view pid);

// pidof's match of a program name (not a path: those go to pidof itself) against a process, as
// procps-ng's pidof does it: the name equals argv[0] or argv[0] after its last "/", or the name
// after its last "/" equals argv[0]; or, when the process has no command line (kernel threads)
// or a blank in argv[0] (a title the program set itself), the name after its last "/" equals
// the stat name. A zombie (state Z) never matches.
bool pidofMatches(std::string_view program, std::string_view rawCmdline, std::string_view comm,
                  char state);

// ps's %cpu piped through awk "%.2f": the CPU ticks over the seconds since the start, in
// truncated tenths of a percent, printed without decimals from 100 % on. uptime is the first
// number of /proc/uptime.
std::string psCpuFromTicks(std::uint64_t cpuTicks, std::uint64_t startTicks, double uptime,
                           std::int64_t ticksPerSecond);

struct ProcessUsage {
  double cpu = 0;        // percent, summed over the processes
  double memoryMib = 0;  // resident MiB, summed
};

// Both readings for every pid, in order, summed. Fails at the first command that fails or output
// that is not a number (for instance a process that exited since pidof: ps prints nothing).
[[nodiscard]] Result<ProcessUsage> sumProcessUsage(const CollectionContext& ctx,
                                                   const std::vector<std::string>& pids);

}  // namespace corvanel
