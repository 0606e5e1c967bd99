/*
 * Finds a program's processes and reads their CPU share and resident memory from the proc
 * directory, as text in the form ps and awk print. pidofOutput gives the pids as one
 * blank-separated text, splitPids cuts it up, and sumProcessUsage takes the pieces through
 * psCpuText and psMemoryMibText and adds the parsed numbers. Input outside the plain form goes to
 * the real commands, so a caller gets the same kind of text either way. Nothing is kept between
 * calls: a process can exit between two readings, which shows as an empty text and makes the sum
 * fail.
 */
#include "integrations/process_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "base/fs.h"
#include "base/numbers.h"
#include "base/text_lines.h"
#include "base/unicode.h"
#include "stats/host/process_table.h"

namespace corvanel {
namespace {

std::optional<std::string> procFile(const HostPaths& paths, const std::string& pid,
                                    const char* file) {
  auto text = readHostFile(paths.procFile(pid + "/" + file));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A pid as ps takes it, only in its plainest form (digits, no sign or list); the rest goes to
// ps itself.
bool plainPid(std::string_view text) {
  // Ten digits is the length of the largest value parseI32 can take, 2147483647; a longer text is
  // no pid. A leading zero is refused because processFiles compares the text itself with the Tgid
  // line, where "0123" would not equal "123".
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return parseI32(text).has_value();
}

// The stat and status texts of a process (not a thread: ps -p lists processes only);
// nullopt when there is none, where ps prints nothing.
struct ProcFiles {
  ProcStat stat;
  std::string status;
};
// The process can exit between the two reads, so both texts must be there; one without the other
// counts as no process.
std::optional<ProcFiles> processFiles(const HostPaths& paths, const std::string& pid) {
  const auto stat = procFile(paths, pid, "stat");
  auto status = procFile(paths, pid, "status");
  if (!stat || !status) return std::nullopt;
  auto parsed = parseProcStat(*stat);
  if (!parsed) return std::nullopt;
  std::optional<std::string_view> tgid;
  for (std::string_view line : splitLines(*status)) {
    if (line.starts_with("Tgid:")) tgid = trimSpace(line.substr(5));
  }
  // /proc also answers for a thread's id: for thread 1235 of process 1234 the Tgid line says 1234,
  // so the texts differ and it is refused. A status without a Tgid line leaves tgid unset, which
  // never equals pid. tgid is a view into status, so this comparison has to come before status is
  // moved.
  if (tgid != pid) return std::nullopt;
  return ProcFiles{std::move(*parsed), std::move(*status)};
}

Result<std::string> psThroughAwk(const CollectionContext& ctx, std::string_view pid,
                                 const char* column, const char* program) {
  // The "=" at the end of each column name keeps ps from printing a header line, which awk would
  // otherwise format as a number.
  auto out = ctx.runPipeline("ps", {"-p", std::string(pid), "-o", column}, "awk", {program});
  if (!out) return std::unexpected(out.error());
  return std::string(trimSpace(*out));
}

}  // namespace

// An empty list of programs gives true.
bool allOnSearchPath(const CollectionContext& ctx,
                     std::initializer_list<std::string_view> programs) {
  for (std::string_view p : programs) {
    if (!ctx.commandFound(p)) return false;
  }
  return true;
}

bool pidofMatches(std::string_view program, std::string_view raw, std::string_view comm,
                  char state) {
  if (state == 'Z') return false;
  const auto afterSlash = [](std::string_view text) {
    const std::size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
  };
  // For a program such as "mysqld" and argv[0] "/usr/sbin/mysqld", the full texts differ but
  // argv[0] after its slash matches. raw holds the arguments separated by NUL bytes, so argv[0]
  // ends at the first one, or at the end of raw when there is none.
  const std::string_view programBase = afterSlash(program);
  const std::string_view arg0 = raw.substr(0, raw.find('\0'));
  if (raw.empty() || arg0.find(' ') != std::string_view::npos) {
    if (programBase == comm) return true;
  }
  // With no command line only the stat name may decide. Going on would compare against an empty
  // argv[0], which a program text ending in "/" would match, since its part after the slash is
  // empty too.
  if (raw.empty()) return false;
  return program == arg0 || program == afterSlash(arg0) || programBase == arg0;
}

Result<std::string> pidofOutput(const CollectionContext& ctx, std::string_view program) {
  // Paths are matched against the executable's link, and a leading "-" is an option: pidof
  // itself answers those.
  if (program.empty() || program.front() == '/' || program.front() == '-') {
    auto out = ctx.run("pidof", {std::string(program)});
    if (!out) return std::unexpected(out.error());
    return std::string(trimSpace(*out));
  }
  const std::string& proc = ctx.paths.proc;
  const DirHandle dir = openDirectory(proc);
  if (!dir) return sysFail("open", proc, errno);
  std::vector<std::int32_t> found;
  std::string cmdline, stat;
  while (const dirent* e = ::readdir(dir.get())) {
    // /proc holds other entries besides the processes ("self", "uptime"); names that do not read
    // as a positive number are passed over.
    const auto pid = parseI32(e->d_name);
    if (!pid || *pid <= 0) continue;
    const std::string base = std::string(e->d_name) + "/";
    // Files are opened relative to the open directory. A process that went away since readdir
    // listed it fails here and is skipped; it does not fail the whole listing.
    if (readFileAt(::dirfd(dir.get()), (base + "cmdline").c_str(), cmdline) != 0) continue;
    // The stat name only counts without a command line or with a blank in argv[0]: most
    // processes are decided without reading it.
    // (A zombie has no command line either: its stat tells it apart from a kernel thread.)
    std::string_view comm;
    char state = 0;
    const std::string_view arg0 = std::string_view(cmdline).substr(0, cmdline.find('\0'));
    std::optional<ProcStat> parsed;
    // This must stay the same condition under which pidofMatches looks at comm. For the other
    // processes comm stays empty and state stays 0, which is harmless only because neither then
    // affects the match.
    if (cmdline.empty() || arg0.find(' ') != std::string_view::npos) {
      if (readFileAt(::dirfd(dir.get()), (base + "stat").c_str(), stat) != 0) continue;
      auto st = parseProcStat(stat);
      if (!st) continue;
      parsed = std::move(*st);
      // comm is only a view, so parsed is declared outside this block to live until pidofMatches
      // has used it.
      comm = parsed->comm;
      state = parsed->state;
    }
    if (pidofMatches(program, cmdline, comm, state)) found.push_back(*pid);
  }
  if (found.empty()) return std::unexpected(exitStatusError(1));  // what pidof's status gives
  std::ranges::sort(found, std::greater<>());  // pidof lists the highest pid first
  std::string out;
  for (const std::int32_t pid : found) {
    if (!out.empty()) out += ' ';
    out += std::to_string(pid);
  }
  return out;
}

std::string psCpuFromTicks(std::uint64_t cpuTicks, std::uint64_t startTicks, double uptime,
                           std::int64_t ticksPerSecond) {
  // sysconf reports failure as -1; at least 1 here keeps the divisions below from dividing by
  // zero.
  const auto hz = static_cast<std::uint64_t>(std::max<std::int64_t>(ticksPerSecond, 1));
  // The same steps as ps: whole milliseconds of CPU, over fractional seconds of life.
  const double seconds = uptime - static_cast<double>(startTicks) / static_cast<double>(hz);
  unsigned tenths = 0;
  if (seconds != 0) {
    // Milliseconds of CPU per second of life are tenths of a percent. With 250 ticks at 100 per
    // second, started at tick 1000 and an uptime of 60, that is 2500 ms over 50 s: 50 tenths,
    // printed as "5.00".
    const double value = static_cast<double>(cpuTicks * 1000ULL / hz) / seconds;
    // Converting a double outside the range of unsigned is undefined, so a negative value (a start
    // later than the uptime), a NaN or a huge one becomes 0.
    tenths = value > 0 && value < 4294967295.0 ? static_cast<unsigned>(value) : 0;
  }
  char buf[32];
  // 999 tenths still print as "99.90", while 1234 tenths print as "123.00": the tenth is dropped,
  // not rounded.
  if (tenths > 999) {
    std::snprintf(buf, sizeof buf, "%u.00", tenths / 10);
  } else {
    std::snprintf(buf, sizeof buf, "%u.%u0", tenths / 10, tenths % 10);
  }
  return buf;
}

std::vector<std::string> splitPids(std::string_view pidofText) {
  std::vector<std::string> pids;
  std::size_t i = 0;
  // Runs of blanks count as one separator and blanks at either end give no empty entry: " 12  7 "
  // becomes "12" and "7". Only the space character separates.
  while (i < pidofText.size()) {
    while (i < pidofText.size() && pidofText[i] == ' ') ++i;
    std::size_t end = i;
    while (end < pidofText.size() && pidofText[end] != ' ') ++end;
    if (end > i) pids.emplace_back(pidofText.substr(i, end - i));
    i = end;
  }
  return pids;
}

Result<std::string> psCpuText(const CollectionContext& ctx, std::string_view pid) {
  if (!plainPid(pid)) return psThroughAwk(ctx, pid, "%cpu=", R"({ printf("%.2f", $1) })");
  const auto files = processFiles(ctx.paths, std::string(pid));
  if (!files) return std::string();
  // Read after the stat file, so that the uptime is not older than the start time and the ticks it
  // is set against.
  const auto uptime = readHostFile(ctx.paths.procFile("uptime"));
  if (!uptime) return std::unexpected(uptime.error());
  std::vector<std::string_view> f;
  splitFieldsInto(*uptime, f);
  const auto up = f.empty() ? fail("empty /proc/uptime") : parseF64(f[0]);
  if (!up) return std::unexpected(up.error());
  return psCpuFromTicks(files->stat.utime + files->stat.stime, files->stat.starttime, *up,
                        ::sysconf(_SC_CLK_TCK));
}

Result<std::string> psMemoryMibText(const CollectionContext& ctx, std::string_view pid) {
  if (!plainPid(pid)) return psThroughAwk(ctx, pid, "rss=", R"({ printf("%.2f", $1 / 1024) })");
  const auto files = processFiles(ctx.paths, std::string(pid));
  if (!files) return std::string();
  std::uint64_t kib = 0;  // kernel threads and zombies have no VmRSS line: 0
  for (std::string_view line : splitLines(files->status)) {
    if (!line.starts_with("VmRSS:")) continue;
    // "VmRSS:" is six characters long; of the rest only the first field counts, so "VmRSS:  20480
    // kB" gives 20480 and the text "20.00". A value that does not parse counts as 0.
    std::vector<std::string_view> f;
    splitFieldsInto(line.substr(6), f);
    if (!f.empty()) kib = parseU64(f[0]).value_or(0);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(kib) / 1024);
  return std::string(buf);
}

Result<ProcessUsage> sumProcessUsage(const CollectionContext& ctx,
                                     const std::vector<std::string>& pids) {
  ProcessUsage sum;
  // The numbers added are the printed ones, already cut to two decimals, so the sum is that of the
  // texts an operator would see. No pids give zeros; a single failing process discards what was
  // summed so far.
  for (const std::string& pid : pids) {
    auto cpuText = psCpuText(ctx, pid);
    if (!cpuText) return std::unexpected(cpuText.error());
    auto cpu = parseF64(*cpuText);
    if (!cpu) return std::unexpected(cpu.error());
    auto memText = psMemoryMibText(ctx, pid);
    if (!memText) return std::unexpected(memText.error());
    auto mem = parseF64(*memText);
    if (!mem) return std::unexpected(mem.error());
    sum.cpu += *cpu;
    sum.memoryMib += *mem;
  }
  return sum;
}

}  // namespace corvanel
