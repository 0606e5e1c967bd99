// Pure parsers for the host-wide kernel files (/proc/loadavg, meminfo, stat, cpuinfo, uptime,
// diskstats, net/dev, mounts) and /etc/os-release, plus the number rules the host records
// share. No I/O, no clock, no globals: each takes the file's text and bounds-checks every index.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text_lines.h"
#include "stats/types.h"

namespace corvanel {

// Two decimals: round(x * 100) with halves away from zero, / 100. 0.125 -> 0.13.
double round2(double x);
// x itself when finite, else 0: a NaN or infinity must never reach a record.
double finiteOrZero(double x);
// The integer part of x, or 0 when x is negative, not finite or 2^64 and beyond (where the
// conversion would be undefined).
std::uint64_t toU64(double x);

// /proc/loadavg: the first three fields.
[[nodiscard]] Result<CpuLoadAverage> parseLoadavg(std::string_view text);

// /proc/meminfo in bytes. MemTotal and MemFree are required; a missing Buffers, Cached or
// SReclaimable counts as 0. cached includes the reclaimable slab memory.
struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
};
[[nodiscard]] Result<MemoryInfo> parseMeminfo(std::string_view text);
// The payload record; used = total - free - buffers - cached, 0 when the kernel's figures do
// not add up (seen in containers) rather than a wrapped ~2^64.
MemoryUsage memoryUsageFrom(const MemoryInfo& m);

// One "cpuN" line of /proc/stat, in clock ticks.
struct CpuTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
};
// /proc/stat: the per-CPU lines in file order and the boot time (btime, Unix seconds).
struct KernelStat {
  std::vector<CpuTimes> cpus;
  std::optional<std::int64_t> bootTime;
};
[[nodiscard]] Result<KernelStat> parseKernelStat(std::string_view text);
// "cpu1".."cpuN" and "average": busy / (idle + busy) * 100 per CPU, limited to 0..100, rounded
// to two decimals; "average" is the mean of the unrounded values. A CPU with no time at all
// counts as 0. No CPU: only "average" 0.
std::map<std::string, double> cpuUsageFrom(const std::vector<CpuTimes>& cpus);

// /proc/cpuinfo: the first CPU's model name ("model name", else "Processor" / "cpu model" as
// other architectures name it) and the number of "processor" entries.
struct CpuInfo {
  std::string modelName;
  std::int64_t processors = 0;
};
CpuInfo parseCpuinfo(std::string_view text);

// /etc/os-release: PRETTY_NAME by the agent's reading rule (trimmed line, first part exactly
// "PRETTY_NAME", the text up to the next "=", quotes removed), and ID / ID_LIKE for the
// distribution name and family.
struct OsRelease {
  std::optional<std::string> prettyName;
  std::string id;
  std::string idLike;
};
OsRelease parseOsRelease(std::string_view text);
// The distribution family of a distribution name ("ubuntu" -> "debian", "rocky" -> "rhel"),
// else the first word of ID_LIKE, else "".
std::string osFamily(std::string_view platform, std::string_view idLike);

// /proc/uptime: whole seconds since boot.
[[nodiscard]] Result<std::uint64_t> parseUptime(std::string_view text);
// "1 days, 1 hours, 1 minutes " (the words stay plural, the text ends in a blank).
std::string formatUptime(std::uint64_t seconds);

// Cumulative bytes of one block device (sectors * 512).
struct DiskCounters {
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
};
using DiskReading = std::map<std::string, DiskCounters>;
// /proc/diskstats by device name; lines too short to hold the sector counts are skipped.
[[nodiscard]] Result<DiskReading> parseDiskstats(std::string_view text);

// Cumulative counters of one network interface.
struct NetCounters {
  std::uint64_t bytesSent = 0, bytesRecv = 0, packetsSent = 0, packetsRecv = 0, dropIn = 0,
                dropOut = 0;
};
using NetReading = std::map<std::string, NetCounters>;
// /proc/net/dev by interface name. A line that does not parse fails the reading.
[[nodiscard]] Result<NetReading> parseNetDev(std::string_view text);

// One line of /proc/mounts, octal escapes (\040 for a blank) decoded.
struct MountEntry {
  std::string device;
  std::string mountPoint;
};
std::vector<MountEntry> parseMounts(std::string_view text);

}  // namespace corvanel
