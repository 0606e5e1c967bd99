// The host collectors. Reading (host/*) is kept apart from parsing; this file joins them to
// the payload records and reports each failure once, in the agent's words: a verbose console
// line and a failure entry with the area's type id.
#include "stats/host_collectors.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <unordered_map>

#include "base/console.h"
#include "base/functions.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "stats/host/rates.h"
#include "stats/host/service_list.h"

namespace corvanel {
namespace {

constexpr std::uint32_t kTypeIdProcesses = 1010;
constexpr std::uint32_t kTypeIdCpu = 1025;
constexpr std::uint32_t kTypeIdMemory = 1030;
constexpr std::uint32_t kTypeIdDisk = 1035;
constexpr std::uint32_t kTypeIdNetwork = 1040;
constexpr std::uint32_t kTypeIdServices = 1080;
constexpr std::uint32_t kTypeIdHostInfo = 1990;
// Bounds both the preselection in consumers and the final sortMap, which must agree.
constexpr std::size_t kTopConsumers = 5;

// A kernel file read and parsed; a parse failure names the file.
template <class Parser>
auto readParsed(const std::string& path, Parser parse) -> decltype(parse(std::string_view())) {
  const auto text = readHostFile(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = parse(*text);
  // A parse failure gets the path put in front; a read failure is handed on unchanged.
  if (!parsed) return fail(path + ": " + parsed.error().message);
  return parsed;
}

// Does not use readParsed because parseCpuinfo returns a plain CpuInfo, with no failure to
// examine.
Result<CpuInfo> readCpuinfo(const HostPaths& p) {
  const auto text = readHostFile(p.procFile("cpuinfo"));
  if (!text) return std::unexpected(text.error());
  return parseCpuinfo(*text);
}

Result<KernelStat> readKernelStat(const HostPaths& p) {
  return readParsed(p.procFile("stat"), parseKernelStat);
}

Result<MemoryInfo> readMeminfo(const HostPaths& p) {
  return readParsed(p.procFile("meminfo"), parseMeminfo);
}

Result<DiskReading> readDiskstats(const HostPaths& p) {
  return readParsed(p.procFile("diskstats"), parseDiskstats);
}

Result<NetReading> readNetDev(const HostPaths& p) {
  return readParsed(p.procFile("net/dev"), parseNetDev);
}

// The kernel's name for its operating system, lower case ("linux").
Result<std::string> kernelName() {
  utsname u{};
  if (::uname(&u) != 0) return sysFail("uname", "", errno);
  return asciiLower(u.sysname);
}

// Both disk readings are there; otherwise the failure of the first missing one is recorded.
bool diskReadingsOk(const ThroughputWindow& w) {
  // The first reading is tested first: when it failed, sampleThroughput never took the second one.
  // Despite its name, the reference may hold a good reading, which is what the next line checks.
  const auto& failed = !w.disk1 ? w.disk1 : w.disk2;
  if (failed) return true;
  reportFailure("Unable to get Disk IO: " + failed.error().message, kTypeIdDisk);
  return false;
}

}  // namespace

Result<CpuInfo> readCpuInfo(const CollectionContext& ctx) { return readCpuinfo(ctx.paths); }

std::string cpuModelName(const Result<CpuInfo>& info) {
  if (!info) {
    reportFailure("Unable to get CPU info: " + info.error().message, kTypeIdCpu);
    return "";
  }
  return info->modelName;
}

std::int64_t cpuCount(const CollectionContext& ctx, const Result<CpuInfo>& info) {
  if (info && info->processors > 0) return info->processors;
  // Some architectures list no "processor" lines: count the per-CPU lines of /proc/stat.
  const auto ks = readKernelStat(ctx.paths);
  if (!ks || ks->cpus.empty()) {
    reportFailure(
        "Unable to get CPU count: " + (ks ? std::string("no CPU listed") : ks.error().message),
        kTypeIdCpu);
    return 0;
  }
  return static_cast<std::int64_t>(ks->cpus.size());
}

std::string osName() {
  const auto name = kernelName();
  // A failed uname gives an empty name silently; osInfo is the one that reports it.
  return name ? *name : std::string();
}

std::string osInfo(const CollectionContext& ctx) {
  const HostPaths& p = ctx.paths;
  const auto text = readHostFile(p.etcFile("os-release"));
  const OsRelease release = text ? parseOsRelease(*text) : OsRelease{};
  if (settings().operatingSystem == "linux" && release.prettyName) return *release.prettyName;
  const auto name = kernelName();
  if (!name) {
    reportFailure("Unable to get OS info: " + name.error().message, kTypeIdHostInfo);
    return "";
  }
  std::string platform = release.id;
  if (platform.empty() && ::access(p.etcFile("debian_version").c_str(), F_OK) == 0) {
    platform = "debian";
  }
  return *name + " (" + platform + " -  " + osFamily(platform, release.idLike) + ")";
}

std::string uptime(const CollectionContext& ctx) {
  const auto seconds = readParsed(ctx.paths.procFile("uptime"), parseUptime);
  if (!seconds) {
    reportFailure("Unable to get OS info: " + seconds.error().message, kTypeIdHostInfo);
    return "";
  }
  return formatUptime(*seconds);
}

std::string timezone() {
  ::tzset();  // picks up a zone changed since the last pass
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr) return "";
  // The abbreviation in force now, such as "CET" in winter and "CEST" in summer, copied out
  // because tm_zone points to storage owned by the C library.
  return local.tm_zone;
}

CpuLoadAverage cpuLoadAverage(const CollectionContext& ctx) {
  const auto load = readParsed(ctx.paths.procFile("loadavg"), parseLoadavg);
  if (!load) {
    reportFailure("Unable to get Load average: " + load.error().message,
                  "Unable to get CPU load average: " + load.error().message, kTypeIdCpu);
    return {};
  }
  return *load;
}

std::map<std::string, double> cpuUsage(const CollectionContext& ctx) {
  const auto ks = readKernelStat(ctx.paths);
  if (!ks) {
    reportFailure("Unable to get CPU times: " + ks.error().message, kTypeIdCpu);
    return {{"average", 0}};
  }
  return cpuUsageFrom(ks->cpus);
}

MemoryUsage memoryUsage(const CollectionContext& ctx) {
  const auto mem = readMeminfo(ctx.paths);
  if (!mem) {
    reportFailure("Unable to get memory usage: " + mem.error().message, kTypeIdMemory);
    return {};
  }
  return memoryUsageFrom(*mem);
}

std::map<std::string, DiskUsage> diskUsage(const CollectionContext& ctx) {
  std::map<std::string, DiskUsage> out;
  const auto text = readHostFile(ctx.paths.procFile("mounts"));
  if (!text) {
    reportFailure("Unable to get disk partitions: " + text.error().message, kTypeIdDisk);
    return out;
  }
  std::vector<MountEntry> mounts = parseMounts(*text);
  std::erase_if(mounts, [](const MountEntry& m) { return diskShouldBeFiltered(m.device); });
  std::vector<std::string> points;
  points.reserve(mounts.size());
  for (const MountEntry& m : mounts) points.push_back(m.mountPoint);
  const auto spaces = statMountsWithDeadline(points, ctx.statMount, ctx.statMountDeadline);
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const auto& space = spaces[i];
    if (!space) {
      reportFailure("Unable to get disk usage for " + points[i] + ": " + space.error().message,
                    kTypeIdDisk);
      continue;
    }
    if (space->total == 0) continue;  // pseudo file systems
    out[generalReplace(mounts[i].device)] = {space->total, space->used, space->free,
                                             finiteOrZero(space->usedPercent)};
  }
  return out;
}

ThroughputWindow sampleThroughput(const CollectionContext& ctx) {
  const HostPaths& p = ctx.paths;
  ThroughputWindow w;
  const auto start = ctx.monotonicNow();
  w.disk1 = readDiskstats(p);
  w.net1 = readNetDev(p);
  // Nothing to compare against: the second readings and the wait would be for nothing.
  if (!w.disk1 && !w.net1) return w;
  // One agent second: a development environment that shortens the second (to run many passes
  // quickly) shortens the window too; disk rates over less than a whole second then read 0.
  ctx.wait(std::chrono::milliseconds(settings().agentSecondMs));
  const auto end = ctx.monotonicNow();
  if (w.disk1) w.disk2 = readDiskstats(p);
  if (w.net1) w.net2 = readNetDev(p);
  w.elapsedSeconds = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  w.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return w;
}

DiskIO diskIO(const ThroughputWindow& w) {
  if (!diskReadingsOk(w)) return {};
  // Dereferencing both readings relies on diskReadingsOk having returned true. nestedDiskIO works
  // from the same window, so the two records describe the same interval.
  return diskIOFrom(*w.disk1, *w.disk2, w.elapsedSeconds);
}

NestedDiskIO nestedDiskIO(const ThroughputWindow& w) {
  if (!diskReadingsOk(w)) return {};
  return nestedDiskIOFrom(*w.disk1, *w.disk2, w.elapsedSeconds);
}

std::map<std::string, NetworkUsage> networkUsage(const ThroughputWindow& w) {
  // Tested before net2, which is not read at all when this one failed.
  if (!w.net1) {
    reportFailure("Unable to get Network usage: " + w.net1.error().message, kTypeIdNetwork);
    return {};
  }
  if (!w.net2) {
    reportFailure("Unable to get Network IO counters: " + w.net2.error().message, kTypeIdNetwork);
    return {};
  }
  return networkUsageFrom(*w.net1, *w.net2, w.elapsedMs);
}

ProcessSnapshot readProcesses(const CollectionContext& ctx) {
  ProcessSnapshot s;
  s.paths = ctx.paths;
  ProcessClock clock;
  clock.nowMs = ctx.unixNowMs();
  if (const auto ks = readKernelStat(s.paths); ks) clock.bootTime = ks->bootTime;
  if (const auto mem = readMeminfo(s.paths); mem) clock.memTotal = mem->total;
  clock.ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  clock.pageSize = ::sysconf(_SC_PAGESIZE);
  if (const auto text = readHostFile(s.paths.procFile("sys/kernel/pid_max")); text) {
    if (const auto pidMax = parseI64(trimSpace(*text)); pidMax) {
      clock.psCommandLimit = psCommandLimitFor(*pidMax);
    }
  }
  s.records = readProcessTable(s.paths, clock, ctx.userName, &ctx.memory->kernelThreads);
  return s;
}

void consumers(std::string_view kind, const ProcessSnapshot& snapshot, Processes& out) {
  if (!snapshot.records) {
    reportFailure("Unable to get processes: " + snapshot.records.error().message, kTypeIdProcesses);
    return;
  }
  // Any kind other than "CPU" selects memory.
  const bool byCpu = kind == "CPU";
  const auto valueOf = [byCpu](const ProcessRecord& r) -> const std::optional<double>& {
    return byCpu ? r.cpuPercent : r.memoryPercent;
  };
  // Only values among the five largest distinct ones can be picked, so only those processes
  // go into the ranking map: the result is the same, without a map of every process.
  std::vector<double> largest;  // ascending, distinct, at most kTopConsumers
  for (const ProcessRecord& r : *snapshot.records) {
    const auto& value = valueOf(r);
    if (!value || std::ranges::binary_search(largest, *value)) continue;
    // With 1, 2, 3, 4, 5 held, a value of 0.5 is passed over here, while 7 is inserted and pushes
    // out the 1, leaving 2, 3, 4, 5, 7. Repeated values were already skipped above, so the list
    // stays distinct.
    if (largest.size() == kTopConsumers && *value < largest.front()) continue;
    largest.insert(std::ranges::upper_bound(largest, *value), *value);
    if (largest.size() > kTopConsumers) largest.erase(largest.begin());
  }
  std::map<std::string, double> values;
  for (const ProcessRecord& r : *snapshot.records) {
    const auto& value = valueOf(r);
    // front() is the smallest value still in the running. Processes that share a value all enter,
    // so the map can hold more than five entries; sortMap makes the final choice.
    if (value && !largest.empty() && *value >= largest.front()) {
      values[std::to_string(r.process.Pid)] = *value;
    }
  }
  for (const StringFloat& top : sortMap(values, kTopConsumers)) {
    const auto pid = parseI32(top.String);
    if (!pid) {
      reportFailure("Consumer process Failed to convert " + top.String +
                        " to integer: " + pid.error().message,
                    kTypeIdProcesses);
      continue;
    }
    // Ended since the reading: no longer a consumer worth naming.
    struct stat st {};
    // The snapshot may be some time old, so the process directory is looked up again. An entry
    // dropped here is not replaced by the next in rank.
    if (::stat(snapshot.paths.procFile(top.String).c_str(), &st) != 0) continue;
    // The records are in pid order.
    const auto& records = *snapshot.records;
    const auto it = std::ranges::lower_bound(records, *pid, {},
                                             [](const ProcessRecord& r) { return r.process.Pid; });
    // lower_bound stops at the first pid not below the one sought, which may be a different
    // process.
    if (it == records.end() || it->process.Pid != *pid) continue;
    const SingleProcess& p = it->process;
    if (byCpu) {
      // The list is created with its first entry, so it stays unset when no process qualifies.
      if (!out.CpuConsumer) out.CpuConsumer.emplace();
      out.CpuConsumer->push_back({top.Float, top.String, p.Cmd, p.Name});
    } else {
      if (!out.MemoryConsumer) out.MemoryConsumer.emplace();
      out.MemoryConsumer->push_back({top.Float, top.String, p.Cmd, p.Name});
    }
  }
}

// Empties the snapshot by moving the processes out, so consumers and detectCommonSoftwares have to
// run on it beforehand.
List<SingleProcess> getAllProcesses(ProcessSnapshot&& snapshot) {
  if (!snapshot.records) {
    reportFailure("Unable to get processes: " + snapshot.records.error().message, kTypeIdProcesses);
    return std::nullopt;
  }
  std::vector<SingleProcess> out;
  out.reserve(snapshot.records->size());
  for (ProcessRecord& r : *snapshot.records) out.push_back(std::move(r.process));
  return out;
}

List<Service> getServices(const CollectionContext& ctx) {
  SystemctlFailureMemo& memo = ctx.memory->systemctlFailure;
  const std::optional<std::string> settled = ctx.settledSystemctl();
  const auto now = ctx.monotonicNow();
  if (settled) {
    if (auto known = memo.recall(*settled, now)) {
      reportFailure(*known, kTypeIdServices);
      return std::nullopt;
    }
  }
  const auto out = ctx.run("systemctl", {"--type=service", "--no-pager", "-a", "--no-legend"});
  // What was remembered no longer holds once the program has run: it gave this answer.
  if (!out && settled && out.error().kind == ErrorKind::ExitStatus) {
    memo.note(*settled, out.error().message, now);
  } else {
    memo.forget();
  }
  if (!out) {
    reportFailure(out.error().message, kTypeIdServices);
    return std::nullopt;
  }
  return parseServices(*out);
}

List<std::string> detectCommonSoftwares(const CollectionContext& ctx,
                                        const ProcessSnapshot& snapshot) {
  if (!ctx.commandFound("grep")) {
    appendSendDataLog({kTypeIdProcesses, "grep does not exists on the host"});
    return std::vector<std::string>{};
  }
  // The reading's failure is already reported by the process lists.
  if (!snapshot.records) return std::vector<std::string>{};
  const bool utf8 = environmentLocaleIsUtf8();
  std::string lines;
  std::unordered_map<std::uint32_t, std::string> columns;  // a few users run most processes
  for (const ProcessRecord& r : *snapshot.records) {
    if (!r.psListed) continue;
    auto [column, added] = columns.try_emplace(r.effectiveUid);
    if (added) column->second = psUserColumn(ctx.userName(r.effectiveUid), r.effectiveUid, utf8);
    lines += column->second;
    lines += ' ';
    lines += r.psCommand;
    lines += '\n';
  }
  return matchSoftwares(lines);
}

}  // namespace corvanel
