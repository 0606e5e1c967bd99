// The host collectors of the collection pass: description, load, CPU, memory, disk space,
// disk and network throughput, processes, services and installed software. Each never fails:
// on a failure it prints its line (verbose), records a failure entry and returns its empty
// value. They read the host through the context's paths (/proc, /sys, /etc) and run `systemctl`
// through its command runner; the software search reads the pass's process reading and only
// asks the context whether `grep` is there.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/host_paths.h"
#include "stats/collection_context.h"
#include "stats/host/disk_space.h"
#include "stats/host/process_table.h"
#include "stats/host/system_parsers.h"
#include "stats/types.h"

namespace corvanel {

// Description. The pass reads /proc/cpuinfo once for both CPU values.
[[nodiscard]] Result<CpuInfo> readCpuInfo(const CollectionContext& ctx);
std::string cpuModelName(const Result<CpuInfo>& info);
// /proc/stat's CPU lines when info lists no processor.
std::int64_t cpuCount(const CollectionContext& ctx, const Result<CpuInfo>& info);
std::string osInfo(const CollectionContext& ctx);
std::string uptime(const CollectionContext& ctx);
std::string timezone();
std::string osName();

// Statistics.
CpuLoadAverage cpuLoadAverage(const CollectionContext& ctx);
std::map<std::string, double> cpuUsage(const CollectionContext& ctx);
MemoryUsage memoryUsage(const CollectionContext& ctx);
std::map<std::string, DiskUsage> diskUsage(const CollectionContext& ctx);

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
ThroughputWindow sampleThroughput(const CollectionContext& ctx);
DiskIO diskIO(const ThroughputWindow& window);
NestedDiskIO nestedDiskIO(const ThroughputWindow& window);
std::map<std::string, NetworkUsage> networkUsage(const ThroughputWindow& window);

// One reading of every process (stat, status and cmdline once each; a kernel thread's stat,
// and its status when first seen), for both top-five lists and the full list.
struct ProcessSnapshot {
  HostPaths paths;
  Result<std::vector<ProcessRecord>> records = fail("not read");
};
ProcessSnapshot readProcesses(const CollectionContext& ctx);
// kind "CPU" fills out.CpuConsumer, any other kind out.MemoryConsumer, with up to five
// processes by that percentage (sortMap: one process per distinct value), leaving out those
// that have ended since the reading. A failed reading leaves out unchanged.
void consumers(std::string_view kind, const ProcessSnapshot& snapshot, Processes& out);
// The full list, in pid order; nullopt when the process list could not be read.
List<SingleProcess> getAllProcesses(ProcessSnapshot&& snapshot);

// The service manager's units; nullopt when `systemctl` fails or lists none. While no service
// manager runs, a failure with an exit status is remembered and given again, without running
// the program, under the conditions of host/systemctl_memo.h.
List<Service> getServices(const CollectionContext& ctx);
// Which of the well-known programs run, matched against the lines `ps aux` would print for
// the snapshot's processes (USER and COMMAND columns; the others hold only numbers, tty names,
// state letters and times, which no name can match). [] when `grep` is missing or the
// processes could not be read, nullopt when none was found.
List<std::string> detectCommonSoftwares(const CollectionContext& ctx,
                                        const ProcessSnapshot& snapshot);

}  // namespace corvanel
