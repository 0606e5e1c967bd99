// Throughput from two readings of the cumulative disk and network counters taken about one
// second apart. Pure: the readings and the elapsed time come in, the payload records go out.
// A counter that went down between the readings (device reset, wrap) gives 0 for that counter
// in this pass, and an elapsed time of 0 or less gives 0 rates, never a division by zero.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "stats/host/system_parsers.h"
#include "stats/types.h"

namespace corvanel {

// new - old, or 0 when the counter went down.
std::uint64_t counterDelta(std::uint64_t oldValue, std::uint64_t newValue);

// "disk_io": every device of the second reading that diskShouldBeFiltered keeps, keyed by its
// name through generalReplace; a device missing from the first reading counts from 0. The
// totals are the change of the sums over all kept devices (partitions counted with their disks),
// 0 when any kept device's counter went down. Integer division by whole seconds.
DiskIO diskIOFrom(const DiskReading& first, const DiskReading& second, std::int64_t elapsedSeconds);

// "nested_disk_io": groups are the kept devices whose names contain no other device name of
// the second reading; a group's partitions are the other kept devices containing its name
// (sda -> sda1, sda2; dm-1 -> dm-10). Raw names as keys. A device missing from the first
// reading gets 0, on its own: no other group or partition is affected. The totals count the
// groups only.
NestedDiskIO nestedDiskIOFrom(const DiskReading& first, const DiskReading& second,
                              std::int64_t elapsedSeconds);

// "network": every interface of the second reading (loopback too), keyed through
// generalReplace; an interface missing from the first reading counts from 0. Per second over
// elapsedMs milliseconds, truncated.
std::map<std::string, NetworkUsage> networkUsageFrom(const NetReading& first,
                                                     const NetReading& second,
                                                     std::int64_t elapsedMs);

}  // namespace corvanel
