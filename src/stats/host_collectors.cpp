// Stand-ins for the host collectors that read /proc, /sys, os-release, `ps` and `systemctl`:
// until those readers are built each returns the empty value the payload sends when a
// collector has nothing (maps as {}, lists as null), so documents already have their final shape.
#include "stats/host_collectors.h"

namespace corvanel {

std::string cpuModelName() { return ""; }
std::int64_t cpuCount() { return 0; }
std::string osInfo() { return ""; }
std::string uptime() { return ""; }
std::string timezone() { return ""; }
std::string osName() { return ""; }

CpuLoadAverage cpuLoadAverage() { return {}; }
std::map<std::string, double> cpuUsage() { return {}; }
MemoryUsage memoryUsage() { return {}; }
std::map<std::string, DiskUsage> diskUsage() { return {}; }
DiskIO diskIO() { return {}; }
NestedDiskIO nestedDiskIO() { return {}; }
std::map<std::string, NetworkUsage> networkUsage() { return {}; }

List<CpuConsumer> cpuConsumers() { return std::nullopt; }
List<MemoryConsumer> memoryConsumers() { return std::nullopt; }
List<Service> getServices() { return std::nullopt; }
List<SingleProcess> getAllProcesses() { return std::nullopt; }
List<std::string> detectCommonSoftwares() { return std::nullopt; }

}  // namespace corvanel
