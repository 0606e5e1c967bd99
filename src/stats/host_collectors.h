// The host collectors the collection pass calls for the description, the statistics, the
// processes, the services and the installed software. Each never fails: on a failure it prints
// and records its entry and returns its empty value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stats/types.h"

namespace corvanel {

std::string cpuModelName();
std::int64_t cpuCount();
std::string osInfo();
std::string uptime();
std::string timezone();
std::string osName();

CpuLoadAverage cpuLoadAverage();
std::map<std::string, double> cpuUsage();
MemoryUsage memoryUsage();
std::map<std::string, DiskUsage> diskUsage();
DiskIO diskIO();
NestedDiskIO nestedDiskIO();
std::map<std::string, NetworkUsage> networkUsage();

// The top consumers by CPU and by memory.
List<CpuConsumer> cpuConsumers();
List<MemoryConsumer> memoryConsumers();
List<Service> getServices();
List<SingleProcess> getAllProcesses();
List<std::string> detectCommonSoftwares();

}  // namespace corvanel
