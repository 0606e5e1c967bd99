// The host collectors of the collection pass: description, load, CPU, memory, disk space,
// disk and network throughput, processes, services and installed software. Each never fails:
// on a failure it prints its line (verbose), records a failure entry and returns its empty
// value. They read the host through HostPaths (/proc, /sys, /etc) and run `systemctl` through
// the pass's command hooks (statistics.h); the software search reads the pass's process
// reading and only asks the hooks whether `grep` is there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stats/host/disk_space.h"
#include "base/host_paths.h"
#include "stats/host/process_table.h"
#include "stats/host/system_parsers.h"
#include "stats/types.h"

namespace corvanel {

// What the host collectors take from their surroundings, replaceable in tests.
struct HostHooks {
  // The roots to read; nullopt: the real host (hostPathsFromSettings()).
  std::optional<HostPaths> paths;
  // The throughput window's wait (one second) and the clock that times it.
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<std::chrono::steady_clock::time_point()> monotonicNow;
  // Unix milliseconds, for process lifetimes.
  std::function<std::int64_t()> unixNowMs;
  // Space of one mount point, and how long one may take before it counts as failed.
  StatMountFn statMount;
  std::chrono::milliseconds statMountDeadline{std::chrono::seconds(5)};
  // Login name of a user id.
  std::function<std::string(std::uint32_t)> userName;
  // What identifies the systemctl a pass would run while no service manager runs, so that its
  // failure may be given again without running it (host/systemctl_memo.h); nullopt: run it.
  std::function<std::optional<std::string>()> settledSystemctl;
};
HostHooks& hostHooks();
// Puts the real host back, and forgets what was learnt of the host (a remembered failure).
void resetHostHooks();

// Description. The pass reads /proc/cpuinfo once for both CPU values; the forms without an
// argument read it themselves.
[[nodiscard]] Result<CpuInfo> readCpuInfo();
std::string cpuModelName(const Result<CpuInfo>& info);
std::int64_t cpuCount(const Result<CpuInfo>& info);
std::string cpuModelName();
std::int64_t cpuCount();
std::string osInfo();
std::string uptime();
std::string timezone();
std::string osName();

// Statistics.
CpuLoadAverage cpuLoadAverage();
std::map<std::string, double> cpuUsage();
MemoryUsage memoryUsage();
std::map<std::string, DiskUsage> diskUsage();

// Both readings of the disk and network counters: the first of each, one wait, the second of
// each. diskIO, nestedDiskIO and networkUsage all compute from the same window.
struct ThroughputWindow {
  Result<DiskReading> disk1 = fail("not read");
  Result<DiskReading> disk2 = fail("not read");
  Result<NetReading> net1 = fail("not read");
  Result<NetReading> net2 = fail("not read");
  std::int64_t elapsedSeconds = 0;  // whole seconds, for the disk rates
  std::int64_t elapsedMs = 0;       // for the network rates
};
ThroughputWindow sampleThroughput();
DiskIO diskIO(const ThroughputWindow& window);
NestedDiskIO nestedDiskIO(const ThroughputWindow& window);
std::map<std::string, NetworkUsage> networkUsage(const ThroughputWindow& window);

// One reading of every process (stat, status and cmdline once each; a kernel thread's stat,
// and its status when first seen), for both top-five lists and the full list.
struct ProcessSnapshot {
  HostPaths paths;
  Result<std::vector<ProcessRecord>> records = fail("not read");
};
ProcessSnapshot readProcesses();
// kind "CPU" fills out.CpuConsumer, any other kind out.MemoryConsumer, with up to five
// processes by that percentage (sortMap: one process per distinct value), leaving out those
// that have ended since the reading. A failed reading leaves out unchanged.
void consumers(std::string_view kind, const ProcessSnapshot& snapshot, Processes& out);
// The full list, in pid order; nullopt when the process list could not be read.
List<SingleProcess> getAllProcesses(ProcessSnapshot&& snapshot);

// The service manager's units; nullopt when `systemctl` fails or lists none. While no service
// manager runs, a failure with an exit status is remembered and given again, without running
// the program, under the conditions of host/systemctl_memo.h.
List<Service> getServices();
// Which of the well-known programs run, matched against the lines `ps aux` would print for
// the snapshot's processes (USER and COMMAND columns; the others hold only numbers, tty names,
// state letters and times, which no name can match). [] when `grep` is missing or the
// processes could not be read, nullopt when none was found.
List<std::string> detectCommonSoftwares(const ProcessSnapshot& snapshot);

}  // namespace corvanel
