/*
 * Turns two readings of disk or network counters, taken some time apart, into whole per-second
 * rates. Each calculation walks the second reading and looks up the same name in the first. Growth
 * is taken through counterDelta, so a counter that went down gives 0 and not a huge unsigned
 * number; an interval of zero or less gives 0 as well. Disk totals are collected in SumDelta and
 * divided once at the end, while network usage is reported per interface only.
 */
#include "stats/host/rates.h"

#include <string_view>
#include <vector>

#include "base/functions.h"
#include "base/settings.h"

namespace corvanel {
namespace {

// The change of a sum of counters, 0 when any of them went down.
struct SumDelta {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool wentDown = false;
  void addBefore(std::uint64_t v) { before += v; }
  void addAfter(std::uint64_t v) { after += v; }
  // Compares counter by counter, because a sum can hide a reset: 100 to 10 and 50 to 500 still
  // raise the sum from 150 to 510, but delta must be 0.
  void check(std::uint64_t oldValue, std::uint64_t newValue) { wentDown |= newValue < oldValue; }
  std::uint64_t delta() const { return wentDown ? 0 : counterDelta(before, after); }
};

// Integer division drops the fraction: 1000 bytes in 3 seconds give 333.
std::uint64_t perSecond(std::uint64_t delta, std::int64_t seconds) {
  return seconds > 0 ? delta / static_cast<std::uint64_t>(seconds) : 0;
}

PartitionIO deviceRate(const DiskCounters& oldC, const DiskCounters& newC, std::int64_t seconds) {
  return {perSecond(counterDelta(oldC.readBytes, newC.readBytes), seconds),
          perSecond(counterDelta(oldC.writeBytes, newC.writeBytes), seconds)};
}

}  // namespace

std::uint64_t counterDelta(std::uint64_t oldValue, std::uint64_t newValue) {
  return newValue >= oldValue ? newValue - oldValue : 0;
}

DiskIO diskIOFrom(const DiskReading& first, const DiskReading& second,
                  std::int64_t elapsedSeconds) {
  DiskIO out;
  SumDelta reads, writes;
  for (const auto& [name, c] : first) {
    if (diskShouldBeFiltered(name)) continue;
    reads.addBefore(c.readBytes);
    writes.addBefore(c.writeBytes);
  }
  for (const auto& [name, c] : second) {
    if (diskShouldBeFiltered(name)) continue;
    const auto it = first.find(name);
    // A device new in the second reading is compared with empty counters, so its whole count is
    // taken as growth.
    const DiskCounters old = it == first.end() ? DiskCounters{} : it->second;
    reads.addAfter(c.readBytes);
    writes.addAfter(c.writeBytes);
    reads.check(old.readBytes, c.readBytes);
    writes.check(old.writeBytes, c.writeBytes);
    // Filter and lookup use the raw name; only the reported key goes through generalReplace.
    out.Partitions[generalReplace(name)] = deviceRate(old, c, elapsedSeconds);
  }
  // Dividing the sum loses less than adding the rates: two disks with 3 bytes each over 2 seconds
  // report 1 apiece, but 3 in total.
  out.Read = perSecond(reads.delta(), elapsedSeconds);
  out.Write = perSecond(writes.delta(), elapsedSeconds);
  return out;
}

NestedDiskIO nestedDiskIOFrom(const DiskReading& first, const DiskReading& second,
                              std::int64_t elapsedSeconds) {
  NestedDiskIO out;
  std::vector<std::string_view> names;
  names.reserve(second.size());
  for (const auto& [name, c] : second) names.push_back(name);
  // Tells partitions from groups by name alone: "sda1" contains "sda", so it is no group of its
  // own and is listed under "sda". The views point at the keys of second.
  const auto containsOther = [&](std::string_view name) {
    for (std::string_view other : names) {
      if (other != name && name.find(other) != std::string_view::npos) return true;
    }
    return false;
  };
  SumDelta reads, writes;
  for (const auto& [group, groupNew] : second) {
    if (diskShouldBeFiltered(group) || containsOther(group)) continue;
    PartitionGroupIO g;
    for (const auto& [part, partNew] : second) {
      if (part == group || diskShouldBeFiltered(part) || part.find(group) == std::string::npos) {
        continue;
      }
      const auto old = first.find(part);
      // Unlike in diskIOFrom, a partition missing from the first reading gets a default entry, not
      // a rate from its whole count.
      g.Partitions[part] =
          old == first.end() ? PartitionIO{} : deviceRate(old->second, partNew, elapsedSeconds);
    }
    // A group without a first reading is still listed but adds nothing to the totals. Only the
    // groups' own counters are summed, as adding their partitions would count the same traffic
    // twice.
    if (const auto old = first.find(group); old != first.end()) {
      const PartitionIO own = deviceRate(old->second, groupNew, elapsedSeconds);
      g.Read = own.Read;
      g.Write = own.Write;
      reads.addBefore(old->second.readBytes);
      reads.addAfter(groupNew.readBytes);
      reads.check(old->second.readBytes, groupNew.readBytes);
      writes.addBefore(old->second.writeBytes);
      writes.addAfter(groupNew.writeBytes);
      writes.check(old->second.writeBytes, groupNew.writeBytes);
    }
    out.Partitions[group] = std::move(g);
  }
  out.Read = perSecond(reads.delta(), elapsedSeconds);
  out.Write = perSecond(writes.delta(), elapsedSeconds);
  return out;
}

std::map<std::string, NetworkUsage> networkUsageFrom(const NetReading& first,
                                                     const NetReading& second,
                                                     std::int64_t elapsedMs) {
  std::map<std::string, NetworkUsage> out;
  const double seconds = static_cast<double>(elapsedMs) / 1000;
  const auto rate = [&](std::uint64_t oldValue, std::uint64_t newValue) -> std::uint64_t {
    // Returns before the division, which a zero interval would break. Milliseconds keep short
    // intervals exact: 5000 bytes in 2500 ms give 2000 per second.
    if (elapsedMs <= 0) return 0;
    return toU64(static_cast<double>(counterDelta(oldValue, newValue)) / seconds);
  };
  for (const auto& [name, c] : second) {
    const auto it = first.find(name);
    const NetCounters old = it == first.end() ? NetCounters{} : it->second;
    NetworkUsage u;
    u.Sent = rate(old.bytesSent, c.bytesSent);
    u.Received = rate(old.bytesRecv, c.bytesRecv);
    u.PacketsIn = rate(old.packetsRecv, c.packetsRecv);
    u.PacketsOut = rate(old.packetsSent, c.packetsSent);
    u.DroppedIn = rate(old.dropIn, c.dropIn);
    u.DroppedOut = rate(old.dropOut, c.dropOut);
    out[generalReplace(name)] = u;
  }
  return out;
}

}  // namespace corvanel
