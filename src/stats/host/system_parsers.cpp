/*
 * Turns the text of kernel files and os-release into structs, and derives the payload figures from
 * them. The parsers walk the lines with forEachLine, cut them with splitFieldsInto and copy
 * strings only into their results. parseMeminfo feeds memoryUsageFrom, parseKernelStat feeds
 * cpuUsageFrom, and the fields of parseOsRelease serve osFamily. Strictness differs: a missing
 * memory total or a short CPU or interface line fails the whole result, while short disk and mount
 * lines are skipped. No state is kept between calls.
 */
#include "stats/host/system_parsers.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/numbers.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

// An unreadable counter keeps its line and counts as 0; afterwards it cannot be told from a real
// 0.
std::uint64_t u64Or0(std::string_view s) { return parseU64(s).value_or(0); }

// "MemTotal:       16318412 kB" -> bytes.
std::optional<std::uint64_t> meminfoBytes(std::string_view rest) {
  std::vector<std::string_view> f;
  splitFieldsInto(rest, f);
  if (f.empty()) return std::nullopt;
  const auto v = parseU64(f[0]);
  if (!v) return std::nullopt;
  // 16318412 kB becomes 16318412 * 1024 = 16710053888 bytes. A number without the "kB" unit is
  // taken as it stands.
  if (f.size() > 1 && f[1] == "kB") return *v * 1024;
  return *v;
}

// Removes both kinds of quote wherever they occur, not just a matching pair at the ends.
std::string unquote(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c != '"' && c != '\'') out.push_back(c);
  }
  return out;
}

std::string decodeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three characters must follow the backslash. A shorter tail, or one with a non-octal digit,
    // is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      // "\040" gives 0 << 6 | 4 << 3 | 0 = 32, a blank.
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0')));
        // Skips the three digits; the loop's own increment steps over the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

double round2(double x) { return std::round(x * 100) / 100; }

double finiteOrZero(double x) { return std::isfinite(x) ? x : 0; }

std::uint64_t toU64(double x) {
  // Written as negations because every comparison with NaN is false, so NaN also ends up as 0. The
  // bound is 2^64, which a double holds exactly; 2^64 - 1 would round up to it.
  if (!(x >= 0) || !(x < 18446744073709551616.0)) return 0;
  return static_cast<std::uint64_t>(x);
}

Result<CpuLoadAverage> parseLoadavg(std::string_view text) {
  std::vector<std::string_view> f;
  splitFieldsInto(text, f);
  // Only the first three fields are read, so whatever follows them is free to vary. The message
  // quotes at most 64 characters of the input.
  if (f.size() < 3) return fail("unexpected format: " + std::string(text.substr(0, 64)));
  std::array<double, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto d = parseF64(f[i]);
    if (!d) return std::unexpected(d.error());
    v[i] = round2(finiteOrZero(*d));
  }
  return CpuLoadAverage{v[0], v[1], v[2]};
}

Result<MemoryInfo> parseMeminfo(std::string_view text) {
  MemoryInfo m;
  bool haveTotal = false, haveFree = false;
  std::uint64_t cached = 0, reclaimable = 0;
  forEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const auto bytes = meminfoBytes(line.substr(colon + 1));
    // An unreadable value is treated like an absent line: fatal for the two required keys, 0 for
    // the others.
    if (!bytes) return;
    // Keys are compared whole, so "SwapCached" is not mistaken for "Cached". If a key is repeated,
    // the last readable value wins.
    if (key == "MemTotal") {
      m.total = *bytes;
      haveTotal = true;
    } else if (key == "MemFree") {
      m.free = *bytes;
      haveFree = true;
    } else if (key == "Buffers") {
      m.buffers = *bytes;
    } else if (key == "Cached") {
      cached = *bytes;
    } else if (key == "SReclaimable") {
      reclaimable = *bytes;
    }
  });
  if (!haveTotal || !haveFree) return fail("MemTotal or MemFree missing");
  m.cached = cached + reclaimable;
  return m;
}

MemoryUsage memoryUsageFrom(const MemoryInfo& m) {
  MemoryUsage u;
  u.Free = m.free;
  u.Total = m.total;
  u.Cache = m.cached;
  u.Buffers = m.buffers;
  // Each step checked: inconsistent figures give 0, never an unsigned wrap.
  std::uint64_t used = m.total;
  // With total 100, free 60, buffers 10 and cached 50 the steps give 40, 30 and then 0. Once at 0
  // the figure stays there.
  for (std::uint64_t part : {m.free, m.buffers, m.cached}) used = used > part ? used - part : 0;
  u.Used = used;
  return u;
}

Result<KernelStat> parseKernelStat(std::string_view text) {
  KernelStat ks;
  std::vector<std::string_view> f;
  bool bad = false;
  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with("btime ")) {
      splitFieldsInto(line, f);
      if (f.size() >= 2) {
        // An unreadable boot time leaves bootTime empty and does not fail the reading.
        if (const auto v = parseI64(f[1])) ks.bootTime = *v;
      }
      return;
    }
    // Per-CPU lines only: "cpu" followed by a digit; the aggregate "cpu " line is not one.
    if (line.size() < 4 || !line.starts_with("cpu") || line[3] < '0' || line[3] > '9') return;
    splitFieldsInto(line, f);
    // The name and the first four columns (user, nice, system, idle) are required. The lambda can
    // leave only its own line, so the flag carries the failure out to the end of the walk.
    if (f.size() < 5) {
      bad = true;
      return;
    }
    std::array<double, 8> v{};
    // f[0] is the CPU name, hence the shift by one. Columns the line does not have stay 0, and
    // those after steal are ignored: the kernel already includes guest time in user and nice.
    for (std::size_t i = 0; i < v.size() && i + 1 < f.size(); ++i) {
      v[i] = static_cast<double>(u64Or0(f[i + 1]));
    }
    // Positional: the members of CpuTimes must stay in the column order of the file, with nice
    // before system.
    ks.cpus.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
  });
  if (bad) return fail("unexpected cpu line");
  return ks;
}

std::map<std::string, double> cpuUsageFrom(const std::vector<CpuTimes>& cpus) {
  std::map<std::string, double> out;
  double sum = 0;
  for (std::size_t k = 0; k < cpus.size(); ++k) {
    const CpuTimes& t = cpus[k];
    // Time waiting for I/O counts as busy here. The counters are cumulative, so one reading gives
    // the share since boot rather than the present load.
    const double busy = t.user + t.system + t.nice + t.iowait + t.irq + t.softirq + t.steal;
    const double total = t.idle + busy;
    // A CPU that has no time at all (just brought online) has no share to report: 0, not NaN.
    const double usage = total > 0 ? std::clamp(finiteOrZero(busy / total * 100), 0.0, 100.0) : 0;
    // Keys are numbered from 1 by position, so the kernel's cpu0 becomes "cpu1", and a gap left by
    // an offline CPU closes up.
    out["cpu" + std::to_string(k + 1)] = round2(usage);
    sum += usage;
  }
  out["average"] = cpus.empty() ? 0 : round2(finiteOrZero(sum / static_cast<double>(cpus.size())));
  return out;
}

CpuInfo parseCpuinfo(std::string_view text) {
  CpuInfo info;
  std::string fallbackModel;
  forEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trimSpace(line.substr(0, colon));
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (key == "processor") {
      ++info.processors;
    } else if (key == "model name") {
      // The first non-empty name wins; the later CPUs usually repeat it.
      if (info.modelName.empty()) info.modelName = std::string(value);
    } else if ((key == "Processor" || key == "cpu model") && fallbackModel.empty()) {
      fallbackModel = std::string(value);
    }
  });
  // Decided after the whole text is read, so a "model name" line wins even when a fallback line
  // comes before it.
  if (info.modelName.empty()) info.modelName = fallbackModel;
  return info;
}

OsRelease parseOsRelease(std::string_view text) {
  OsRelease r;
  forEachLine(text, [&](std::string_view raw) {
    const std::string_view line = trimSpace(raw);
    if (line.find('=') == std::string_view::npos || line.starts_with("#")) return;
    const std::size_t eq = line.find('=');
    const std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // Cuts at a second "=": the value "a=b" in double quotes is reduced to a once the quote is
    // removed.
    value = value.substr(0, value.find('='));
    // The first PRETTY_NAME wins even if it is empty, because the optional is then set; ID and
    // ID_LIKE go on until a non-empty value is found.
    if (key == "PRETTY_NAME" && !r.prettyName) {
      std::string v(value);
      std::erase(v, '"');
      r.prettyName = std::move(v);
    } else if (key == "ID" && r.id.empty()) {
      r.id = unquote(value);
    } else if (key == "ID_LIKE" && r.idLike.empty()) {
      r.idLike = unquote(value);
    }
  });
  return r;
}

std::string osFamily(std::string_view platform, std::string_view idLike) {
  struct Family {
    std::string_view family;
    std::array<std::string_view, 12> members;
  };
  static constexpr std::array<Family, 7> kFamilies{{
      {"debian",
       {"debian", "ubuntu", "linuxmint", "raspbian", "kali", "pop", "elementary", "neon", "devuan",
        "deepin"}},
      {"fedora", {"fedora"}},
      {"rhel",
       {"rhel", "centos", "redhat", "oracle", "ol", "scientific", "amzn", "amazon", "rocky",
        "almalinux", "cloudlinux", "xenserver"}},
      {"suse", {"suse", "opensuse", "opensuse-leap", "opensuse-tumbleweed", "sles", "sled"}},
      {"arch", {"arch", "archlinux", "manjaro", "endeavouros"}},
      {"gentoo", {"gentoo"}},
      {"alpine", {"alpine"}},
  }};
  for (const Family& fam : kFamilies) {
    for (std::string_view m : fam.members) {
      // Shorter member lists are padded with empty views up to 12. Without the emptiness test, an
      // empty platform would match that padding and be called "debian".
      if (!m.empty() && m == platform) return std::string(fam.family);
    }
  }
  std::vector<std::string_view> words;
  splitFieldsInto(idLike, words);
  // An unknown platform with ID_LIKE "rhel fedora" gives "rhel".
  return words.empty() ? std::string() : std::string(words[0]);
}

Result<std::uint64_t> parseUptime(std::string_view text) {
  std::vector<std::string_view> f;
  splitFieldsInto(text, f);
  if (f.empty()) return fail("empty uptime");
  const auto v = parseF64(f[0]);
  if (!v) return std::unexpected(v.error());
  // "350735.47 234388.90" gives 350735; the second field is ignored, and a negative or non-finite
  // number gives 0.
  return toU64(*v);
}

// 90061 seconds give 1 day, 1 hour and 1 minute; the second left over is dropped.
std::string formatUptime(std::uint64_t s) {
  return std::to_string(s / 86400) + " days, " + std::to_string(s % 86400 / 3600) + " hours, " +
         std::to_string(s % 86400 % 3600 / 60) + " minutes ";
}

Result<DiskReading> parseDiskstats(std::string_view text) {
  DiskReading r;
  std::vector<std::string_view> f;
  forEachLine(text, [&](std::string_view line) {
    splitFieldsInto(line, f);
    // major minor name reads merged sectors-read ms writes merged sectors-written ...
    if (f.size() < 10) return;
    // The kernel counts sectors of 512 bytes here whatever the device's own block size, so 8
    // sectors are 4096 bytes.
    r[std::string(f[2])] = {u64Or0(f[5]) * 512, u64Or0(f[9]) * 512};
  });
  // Does not fail on its own account: text without a usable line gives an empty map.
  return r;
}

Result<NetReading> parseNetDev(std::string_view text) {
  NetReading r;
  std::vector<std::string_view> f;
  std::string problem;
  forEachLine(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    // The two header lines carry "|" and no colon-terminated name.
    if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) return;
    const std::string_view name = trimSpace(line.substr(0, colon));
    // Splitting starts after the colon, so a first counter printed right against it ("eth0:1234")
    // is still read.
    splitFieldsInto(line.substr(colon + 1), f);
    if (name.empty() || f.size() < 16) {
      // Only the first bad line is reported, though the walk goes on to the end.
      if (problem.empty()) problem = "unexpected line: " + std::string(line.substr(0, 64));
      return;
    }
    NetCounters c;
    c.bytesRecv = u64Or0(f[0]);
    c.packetsRecv = u64Or0(f[1]);
    c.dropIn = u64Or0(f[3]);
    // Eight receive columns come first, so the transmit counters sit at the receive positions plus
    // 8: 0, 1, 3 become 8, 9, 11.
    c.bytesSent = u64Or0(f[8]);
    c.packetsSent = u64Or0(f[9]);
    c.dropOut = u64Or0(f[11]);
    r[std::string(name)] = c;
  });
  if (!problem.empty()) return fail(problem);
  return r;
}

std::vector<MountEntry> parseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  std::vector<std::string_view> f;
  forEachLine(text, [&](std::string_view line) {
    splitFieldsInto(line, f);
    if (f.size() < 2) return;
    // Decoding must follow the split: an escaped blank decoded earlier would cut the path in two.
    out.push_back({decodeMountField(f[0]), decodeMountField(f[1])});
  });
  return out;
}

}  // namespace corvanel
