// The CPU and memory probe of an integrated server's own processes, read the way an operator
// would by hand: `pidof <name>`, then `ps -p <pid> -o %cpu=` and `ps -p <pid> -o rss=`, each
// piped into awk for two decimals. Each integration words its own failure messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanel {

// Whether every one of the programs is an executable on the search path.
bool allOnSearchPath(std::initializer_list<std::string_view> programs);

// `pidof <program>`, its output trimmed (one or more pids separated by blanks).
[[nodiscard]] Result<std::string> pidofOutput(std::string_view program);

// The pid texts of a pidof output, split at blanks.
std::vector<std::string> splitPids(std::string_view pidofText);

// `ps -p <pid> -o %cpu=` piped into awk `{ printf("%.2f", $1) }`, trimmed: percent of one CPU.
[[nodiscard]] Result<std::string> psCpuText(std::string_view pid);
// `ps -p <pid> -o rss=` piped into awk `{ printf("%.2f", $1 / 1024) }`, trimmed: resident MiB.
[[nodiscard]] Result<std::string> psMemoryMibText(std::string_view pid);

struct ProcessUsage {
  double cpu = 0;        // percent, summed over the processes
  double memoryMib = 0;  // resident MiB, summed
};

// Both readings for every pid, in order, summed. Fails at the first command that fails or output
// that is not a number (for instance a process that exited since pidof: ps prints nothing).
[[nodiscard]] Result<ProcessUsage> sumProcessUsage(const std::vector<std::string>& pids);

}  // namespace corvanel
