#include "stats/host/process_table.h"

#include <dirent.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/fs.h"
#include "base/numbers.h"
#include "base/redact.h"
#include "stats/host/system_parsers.h"

namespace corvanel {
namespace {

// The flags word's bit for a kernel thread (include/linux/sched.h).
constexpr std::uint64_t kPfKthread = 0x00200000;

// Gives 0 both for a missing field and for one that does not parse, so a single odd field does not
// cost the whole record. A T other than the two signed types is parsed as unsigned 64-bit.
template <class T>
T numberOr0(const std::vector<std::string_view>& f, std::size_t i) {
  if (i >= f.size()) return 0;
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return parseI32(f[i]).value_or(0);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return parseI64(f[i]).value_or(0);
  } else {
    return parseU64(f[i]).value_or(0);
  }
}

// Unix milliseconds of a process's start: boot time (seconds) plus start ticks. nullopt for a
// negative boot time or a sum past 64 bits, which only a broken /proc can give.
std::optional<std::int64_t> startTimeMs(std::int64_t bootTime, std::uint64_t startTicks,
                                        double hz) {
  std::int64_t bootMs = 0;
  if (bootTime < 0 || __builtin_mul_overflow(bootTime, 1000, &bootMs)) return std::nullopt;
  // Ticks become milliseconds here: 1234 ticks at 100 per second are 12340 ms.
  const double sinceBootMs = static_cast<double>(startTicks) * 1000 / hz;
  // The range is tested before the cast below, because converting a double of 2^63 or more to
  // int64_t is undefined. The negated form refuses a NaN too.
  if (!(sinceBootMs < 0x1p63)) return std::nullopt;  // would not fit in int64_t
  std::int64_t ms = 0;
  if (__builtin_add_overflow(bootMs, static_cast<std::int64_t>(sinceBootMs), &ms)) {
    return std::nullopt;
  }
  return ms;
}

}  // namespace

Result<ProcStat> parseProcStat(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail("no command name in stat");
  }
  std::vector<std::string_view> f;
  splitFieldsInto(text.substr(close + 1), f);
  // Field n of proc(5) is f[n - 3]; rss (24) is the last one needed.
  if (f.size() < 22 || f[0].size() != 1) return fail("stat too short");
  ProcStat s;
  s.comm = std::string(text.substr(open + 1, close - open - 1));
  s.state = f[0][0];
  s.ppid = numberOr0<std::int32_t>(f, 1);
  s.kernelThread = (numberOr0<std::uint64_t>(f, 6) & kPfKthread) != 0;
  s.utime = numberOr0<std::uint64_t>(f, 11);
  s.stime = numberOr0<std::uint64_t>(f, 12);
  s.threads = numberOr0<std::int32_t>(f, 17);
  s.starttime = numberOr0<std::uint64_t>(f, 19);
  s.rssPages = numberOr0<std::int64_t>(f, 21);
  s.blkioTicks = numberOr0<std::uint64_t>(f, 39);  // absent on old kernels: 0
  return s;
}

ProcStatus parseProcStatus(std::string_view text) {
  ProcStatus st;
  std::vector<std::string_view> f;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.starts_with("State:")) {
      splitFieldsInto(line.substr(6), f);
      if (!f.empty() && !f[0].empty()) st.state = f[0][0];
    } else if (line.starts_with("Uid:")) {
      splitFieldsInto(line.substr(4), f);
      if (!f.empty()) {
        // An id past 32 bits stays unset; a plain cast would turn it into some other user's id.
        if (const auto uid = parseU64(f[0]); uid && *uid <= UINT32_MAX) {
          st.realUid = static_cast<std::uint32_t>(*uid);
        }
      }
      if (f.size() > 1) {
        if (const auto uid = parseU64(f[1]); uid && *uid <= UINT32_MAX) {
          st.effectiveUid = static_cast<std::uint32_t>(*uid);
        }
      }
    }
    // Both ids come from the same line, so the effective one has been handled once realUid is set.
    // The npos test must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed
    // and the loop would not end.
    if (nl == std::string_view::npos || (st.state && st.realUid)) break;
    text.remove_prefix(nl + 1);
  }
  return st;
}

std::string joinCmdline(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    // When no NUL follows, npos is clamped to the size, so a last argument without terminator is
    // kept.
    const std::size_t nul = std::min(raw.find('\0', i), raw.size());
    if (nul > i) {
      if (!out.empty()) out.push_back(' ');
      out.append(raw.substr(i, nul - i));
    }
    i = nul + 1;
  }
  return out;
}

std::size_t psCommandLimitFor(std::int64_t pidMax) {
  constexpr std::size_t kUsualPidWidth = 5;
  if (pidMax <= 0) return kPsCommandLimit;
  return kPsCommandLimit + kUsualPidWidth - std::to_string(pidMax).size();
}

std::string psCommand(std::string_view raw, std::string_view comm, bool zombie, std::size_t limit) {
  const auto shown = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\0' || u == '\n') return ' ';
    return u < 0x20 || u == 0x7f ? '?' : c;
  };
  if (raw.empty()) {
    std::string out = "[";
    for (char c : comm) out.push_back(shown(c));
    out += ']';
    if (zombie) out += " <defunct>";
    return out;
  }
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  if (raw.empty()) return "?";
  raw = raw.substr(0, limit);
  std::string out(raw.size(), ' ');
  std::ranges::transform(raw, out.begin(), shown);
  return out;
}

std::string psUserColumn(std::string_view name, std::uint32_t uid, bool utf8) {
  constexpr std::size_t kCells = 8;
  std::string text = name.empty() ? std::to_string(uid) : std::string(name);
  // Replacing first means that the width and the 8th-byte test below see plain ASCII, so this case
  // never falls back to the id.
  if (!utf8) {
    for (char& c : text) {
      if (static_cast<unsigned char>(c) > 0x7f) c = '?';
    }
  }
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts characters.
  const auto cells =
      utf8 ? static_cast<std::size_t>(std::ranges::count_if(
                 text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }))
           : text.size();
  if (cells <= kCells) return text;
  // More than 8 cells means at least 9 bytes, so this index is valid. "postgresql" has an ASCII
  // 8th byte and becomes "postgre+".
  if (static_cast<unsigned char>(text[kCells - 1]) < 127) {
    text.resize(kCells - 1);
    text += '+';
    return text;
  }
  return std::to_string(uid);
}

bool environmentLocaleIsUtf8() {
  // The variables that decide it, as one key: the answer is worked out again only when one of
  // them changes (the software search asks every pass).
  std::string key;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    key += value == nullptr ? std::string_view("\x01") : std::string_view(value);
    key += '\0';
  }
  static std::mutex mu;
  static std::optional<std::string> knownKey;
  static bool knownUtf8 = false;
  std::lock_guard lock(mu);
  if (key == knownKey) return knownUtf8;
  // newlocale resolves the environment as setlocale(LC_ALL, "") would, without changing ours.
  const locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  // An unknown locale: ps falls back to C.
  bool utf8 = false;
  if (loc != static_cast<locale_t>(nullptr)) {
    utf8 = std::string_view(::nl_langinfo_l(CODESET, loc)) == "UTF-8";
    ::freelocale(loc);
  }
  knownKey = std::move(key);
  knownUtf8 = utf8;
  return utf8;
}

std::string stateWord(std::optional<char> letter) {
  // An absent letter becomes 0, which matches no case and ends in the default.
  switch (letter.value_or(0)) {
    case 'R':
      return "running";
    case 'S':
      return "sleep";
    case 'T':
      return "stop";
    case 'I':
      return "idle";
    case 'L':
      return "lock";
    case 'W':
      return "wait";
    case 'Z':
      return "zombie";
    default:
      return "";
  }
}

ProcessRecord buildProcessRecord(std::int32_t pid, const std::optional<std::string_view>& stat,
                                 const std::optional<std::string_view>& status,
                                 const std::optional<std::string_view>& cmdline,
                                 const ProcessClock& clock,
                                 const std::function<std::string(std::uint32_t)>& userName) {
  return buildProcessRecord(pid, stat ? parseProcStat(*stat) : Result<ProcStat>(fail("unread")),
                            status ? parseProcStatus(*status) : ProcStatus{}, cmdline, clock,
                            userName);
}

ProcessRecord buildProcessRecord(std::int32_t pid, const Result<ProcStat>& ps, const ProcStatus& st,
                                 const std::optional<std::string_view>& cmdline,
                                 const ProcessClock& clock,
                                 const std::function<std::string(std::uint32_t)>& userName) {
  ProcessRecord r;
  SingleProcess& p = r.process;
  p.Pid = pid;
  p.Status = std::vector<std::string>{stateWord(st.state)};
  if (st.realUid) p.Username = userName(*st.realUid);
  // Other programs' arguments often hold secrets; only the scrubbed form leaves the reading.
  // The software search's ps-style line keeps the text as ps shows it.
  if (cmdline) p.Cmd = joinCmdline(scrubCommandLine(*cmdline));
  if (!ps) return r;
  if (st.effectiveUid) {
    r.psListed = true;
    r.effectiveUid = *st.effectiveUid;
    r.psCommand = psCommand(cmdline.value_or(""), ps->comm, ps->state == 'Z', clock.psCommandLimit);
  }
  p.Name = ps->comm;
  p.Parent = ps->ppid;
  p.Threads = ps->threads;
  const double hz = static_cast<double>(std::max<std::int64_t>(clock.ticksPerSecond, 1));
  if (clock.bootTime) {
    const auto started = startTimeMs(*clock.bootTime, ps->starttime, hz);
    p.CreateTime = started.value_or(0);
    const double lived =
        (static_cast<double>(clock.nowMs) - static_cast<double>(p.CreateTime)) / 1000;
    const double busy = static_cast<double>(ps->utime + ps->stime + ps->blkioTicks) / hz;
    // A lifetime average; a process started this very moment has used nothing yet, and one
    // with absurd times is given 0.
    r.cpuPercent = started && lived > 0 ? round2(finiteOrZero(100 * busy / lived)) : 0;
    p.CpuUsage = *r.cpuPercent;
  }
  if (clock.memTotal > 0) {
    const double rss = static_cast<double>(std::max<std::int64_t>(ps->rssPages, 0)) *
                       static_cast<double>(clock.pageSize);
    r.memoryPercent = round2(finiteOrZero(100 * rss / static_cast<double>(clock.memTotal)));
    p.MemoryUsage = *r.memoryPercent;
  }
  return r;
}

Result<std::vector<ProcessRecord>> readProcessTable(
    const HostPaths& paths, const ProcessClock& clock,
    const std::function<std::string(std::uint32_t)>& userName, KernelThreadIds* kernelThreads) {
  const DirHandle dir = openDirectory(paths.proc);
  if (!dir) return sysFail("open", paths.proc, errno);
  const int procFd = ::dirfd(dir.get());
  std::vector<std::int32_t> pids;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (const auto pid = parseI32(e->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());

  // The kernel threads known from the last reading, under this /proc only.
  std::shared_ptr<const KernelThreadIds::Table> known;
  if (kernelThreads != nullptr) known = kernelThreads->load();
  if (known && known->procRoot != paths.proc) known = nullptr;
  auto nextKnown =
      known ? known->entries.begin() : std::vector<KernelThreadIds::Entry>::const_iterator{};
  KernelThreadIds::Table seen;
  seen.procRoot = paths.proc;

  std::vector<ProcessRecord> out;
  out.reserve(pids.size());
  // One set of buffers for all processes: their capacity is reused.
  std::string stat, status, cmdline;
  std::string path;
  const auto readPart = [&](std::size_t base, const char* file, std::string& into) {
    path.resize(base);
    path += file;
    return readFileAt(procFd, path.c_str(), into) == 0;
  };
  for (const std::int32_t pid : pids) {
    // "<pid>/" relative to the open /proc: one short lookup per file. A process that has
    // ended fails its reads and keeps its values empty.
    path = std::to_string(pid);
    path += '/';
    const std::size_t base = path.size();
    const Result<ProcStat> ps =
        readPart(base, "stat", stat) ? parseProcStat(stat) : Result<ProcStat>(fail("unread"));
    if (ps && ps->kernelThread) {
      // Both lists are in pid order: one walk through the known ones serves the whole reading.
      while (known && nextKnown != known->entries.end() && nextKnown->pid < pid) ++nextKnown;
      ProcStatus ids;
      if (known && nextKnown != known->entries.end() && nextKnown->pid == pid &&
          nextKnown->starttime == ps->starttime) {
        ids.realUid = nextKnown->realUid;
        ids.effectiveUid = nextKnown->effectiveUid;
      } else if (readPart(base, "status", status)) {
        ids = parseProcStatus(status);
      }
      if (ids.realUid || ids.effectiveUid) {
        seen.entries.push_back({pid, ps->starttime, ids.realUid, ids.effectiveUid});
      }
      // The state as status would give it: both files show the same letter of the same task.
      ids.state = ps->state;
      out.push_back(buildProcessRecord(pid, ps, ids, std::string_view(), clock, userName));
      continue;
    }
    const bool haveStatus = readPart(base, "status", status);
    const bool haveCmd = readPart(base, "cmdline", cmdline);
    out.push_back(buildProcessRecord(
        pid, ps, haveStatus ? parseProcStatus(status) : ProcStatus{},
        haveCmd ? std::optional<std::string_view>(cmdline) : std::nullopt, clock, userName));
  }
  if (kernelThreads != nullptr) kernelThreads->store(std::move(seen));
  return out;
}

}  // namespace corvanel
