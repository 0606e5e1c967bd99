// The rotating log writer. Rotation lists the log's directory itself and compares names as bytes:
// a glob pattern would read "*", "?" or "[" in the log's own name as wildcards (and delete files
// that merely match), and glob sorts by locale.
#include "app/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/console.h"
#include "base/fs.h"

namespace corvanel {
namespace {

// Directory part and last element of a path ("/a/b.log" gives "/a" and "b.log").
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Names in dir that begin with prefix, in byte order.
Result<std::vector<std::string>> listWithPrefix(const std::string& dir, std::string_view prefix) {
  DirHandle d = openDirectory(dir);
  if (!d) return sysFail("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return sysFail("readdir", dir, errno);
      break;
    }
    const std::string_view n = e->d_name;
    if (n.starts_with(prefix)) names.emplace_back(n);
  }
  // std::string compares as unsigned bytes: "corvanel.log-old" < "corvanel.log.20240101".
  std::sort(names.begin(), names.end());
  return names;
}

// Every occurrence of what removed from text.
std::string removeAll(std::string text, std::string_view what) {
  if (what.empty()) return text;
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
  return text;
}

// "50 MiB" for whole mebibytes, else the byte count.
std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1ULL << 20;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Result<std::uint64_t> freeSpaceOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return sysFail("statvfs", path, errno);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string localDateText(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return std::string(buf, n);
}

Result<std::chrono::system_clock::time_point> parseLogDate(std::string_view text) {
  const auto bad = [&] {
    return fail("parsing time \"" + std::string(text) + "\": not a date of the form YYYYMMDD");
  };
  if (text.size() != 8 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  const auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(num(4, 2))},
                                        std::chrono::day{static_cast<unsigned>(num(6, 2))}};
  if (!ymd.ok()) return bad();
  // A time point counts nanoseconds in 64 bits (years 1677 to 2262): a day outside that is no
  // date this log could have been rotated on.
  using std::chrono::days;
  using std::chrono::system_clock;
  constexpr std::chrono::sys_days first = std::chrono::ceil<days>(system_clock::time_point::min());
  constexpr std::chrono::sys_days last = std::chrono::floor<days>(system_clock::time_point::max());
  const std::chrono::sys_days day{ymd};
  if (day < first || day > last) return bad();
  return day;
}

LogFile::LogFile(std::string path, UniqueFd stream, Clock clk, LogLimits lim, LogHolding hold)
    : name(std::move(path)),
      file(std::move(stream)),
      clock(std::move(clk)),
      limits(std::move(lim)),
      holding(std::move(hold)) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  if (!limits.freeSpace) limits.freeSpace = freeSpaceOf;
  if (!holding.now) holding.now = [] { return std::chrono::steady_clock::now(); };
  // The launcher opens the live file for appending: it may hold an earlier daemon's lines.
  takeSizeOfFile();
}

std::shared_ptr<LogFile> NewLogFile(std::string path, UniqueFd file, LogFile::Clock clock,
                                    LogLimits limits, LogHolding holding) {
  return std::make_shared<LogFile>(std::move(path), std::move(file), std::move(clock),
                                   std::move(limits), std::move(holding));
}

void LogFile::takeSizeOfFile() {
  struct stat st {};
  size = file.valid() && ::fstat(file.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void LogFile::writeNotice(std::string_view text) {
  const std::string line = getTimeStringBuffer() + std::string(text) + "\n";
  // Not even a notice takes the file past the limit (a file that is already over it, an earlier
  // daemon's or one kept under a smaller limit, gets nothing more).
  if (size + line.size() > limits.sizeLimit) return;
  if (writeAll(file.get(), line) == 0) size += line.size();
}

bool LogFile::spaceIsLow() {
  const auto now = std::chrono::steady_clock::now();
  if (lastSpaceCheck && now - *lastSpaceCheck < limits.spaceCheckInterval) return lowSpace;
  lastSpaceCheck = now;
  const auto free = limits.freeSpace(name);
  const bool low = free && *free < limits.freeSpaceFloor;
  if (low != lowSpace && !full) {
    writeNotice(low ? "log writing paused: less than " + sizeText(limits.freeSpaceFloor) +
                          " free on the log's file system; writing resumes when space is back"
                    : "log writing resumed: free space on the log's file system is back above " +
                          sizeText(limits.freeSpaceFloor) + "; lines in between were dropped");
  }
  lowSpace = low;
  return lowSpace;
}

std::optional<std::string> LogFile::refusal(std::size_t n) {
  if (spaceIsLow()) {
    return "less than " + sizeText(limits.freeSpaceFloor) + " free on the log's file system";
  }
  if (full) return "the log reached its size limit of " + sizeText(limits.sizeLimit);
  const std::string notice = "log file reached its size limit of " + sizeText(limits.sizeLimit) +
                             "; writing resumes at the next rotation";
  const std::uint64_t noticeBytes = getTimeStringBuffer().size() + notice.size() + 1;
  // Room is kept for the notice, so that it still fits when a line does not.
  if (size + n + noticeBytes <= limits.sizeLimit) return std::nullopt;
  writeNotice(notice);
  full = true;
  return "the log reached its size limit of " + sizeText(limits.sizeLimit);
}

Result<std::size_t> LogFile::writeNow(std::string_view bytes) {
  if (!file.valid()) return fail("write " + name + ": file already closed");
  if (const auto why = refusal(bytes.size())) return fail("write " + name + ": " + *why);
  if (const int err = writeAll(file.get(), bytes); err != 0) return sysFail("write", name, err);
  size += bytes.size();
  return bytes.size();
}

// Each held line goes through the limits as it would have on its own; written in one go, they
// dirty the file's last page once.
void LogFile::writeHeld() {
  for (const std::string& line : held) static_cast<void>(writeNow(line));
  held.clear();
}

bool LogFile::heldAreDue() { return !held.empty() && holding.now() - heldSince >= holding.window; }

Result<std::size_t> LogFile::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  const bool routine = holding.window > std::chrono::steady_clock::duration::zero() &&
                       holding.routine && holding.routine(bytes);
  const bool hold = routine && lastWasRoutine && !closedForGood;
  lastWasRoutine = routine;
  if (hold) {
    if (held.empty()) heldSince = holding.now();
    held.emplace_back(bytes);
    if (heldAreDue()) writeHeld();
    return bytes.size();
  }
  writeHeld();
  return writeNow(bytes);
}

void LogFile::Flush() {
  std::lock_guard lock(mu);
  writeHeld();
}

std::optional<std::chrono::steady_clock::time_point> LogFile::heldDue() {
  std::lock_guard lock(mu);
  if (held.empty()) return std::nullopt;
  return heldSince + holding.window;
}

void LogFile::FlushIfDue() {
  std::lock_guard lock(mu);
  if (heldAreDue()) writeHeld();
}

void LogFile::WriteLast(std::string_view bytes) {
  std::lock_guard lock(mu);
  writeHeld();
  if (file.valid() && !refusal(bytes.size())) static_cast<void>(writeAll(file.get(), bytes));
  file.reset();
  closedForGood = true;
}

Result<UniqueFd> openLogFile(const std::string& path, int flags, mode_t mode) {
  const std::string dir = splitPath(path).first;
  struct stat d {};
  // Anyone may create names in such a directory: a link there would be refused by the open, but
  // a file of another user's would be appended to. A sticky root-owned one (/tmp) lets no user
  // replace or remove another's entries, so only a file of ours is opened there.
  if (::stat(dir.c_str(), &d) == 0 && (d.st_mode & S_IWOTH) != 0 &&
      !((d.st_mode & S_ISVTX) != 0 && d.st_uid == 0)) {
    return fail("open " + path + ": refused, its directory " + dir + " is writable by others");
  }
  struct stat st {};
  auto fd = openRegularFile(path, flags, mode, &st);
  if (!fd) return fd;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail("open " + path + ": refused, owned by uid " + std::to_string(st.st_uid));
  }
  return fd;
}

void LogFile::reopenForAppend() {
  auto fd = openLogFile(name, O_WRONLY | O_APPEND | O_CREAT);
  file = fd ? std::move(*fd) : UniqueFd();
  takeSizeOfFile();
}

Status LogFile::Rotate() {
  std::lock_guard lock(mu);
  if (closedForGood) return {};
  const auto now = clock();
  // Held lines belong to the file being closed.
  writeHeld();
  if (file.valid()) {
    if (const int err = file.close(); err != 0) {
      reopenForAppend();
      return sysFail("close", name, err);
    }
  }
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    const std::string dated = name + "." + localDateText(now);
    if (::rename(name.c_str(), dated.c_str()) != 0) {
      const int err = errno;
      reopenForAppend();
      return fail("rename " + name + " " + dated + ": " + errnoText(err));
    }
  }
  auto fresh = openLogFile(name, O_RDWR | O_CREAT | O_TRUNC);
  file = fresh ? std::move(*fresh) : UniqueFd();
  size = 0;
  full = false;
  return prune(now);
}

Status LogFile::prune(std::chrono::system_clock::time_point now) {
  const auto [dir, base] = splitPath(name);
  auto names = listWithPrefix(dir, base);
  if (!names) return std::unexpected(names.error());
  const std::string datedPrefix = base + ".";
  for (const std::string& entry : *names) {
    if (entry == base) continue;
    const auto date = parseLogDate(removeAll(entry, datedPrefix));
    if (!date) return std::unexpected(date.error());
    if (*date < now - kLogRetention) {
      const std::string path = joinPath(dir, entry);
      if (std::remove(path.c_str()) != 0) return sysFail("remove", path, errno);
    }
  }
  return {};
}

}  // namespace corvanel
