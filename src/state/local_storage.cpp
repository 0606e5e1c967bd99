// Local storage items (one file per key under settings().localStoragePath, value without a line
// end, replaced whole through a temporary file) and the pid file (settings().pidFile). isRunning
// reads <proc>/<pid>/stat under the host paths.
#include "state/local_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/console.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/host_paths.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "base/settings.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

// Items are replaced whole but not synced to disk: `start` removes the whole directory before
// every run, so nothing in it is meant to outlive a crash. The same holds for the runtime
// directory's counters, which live on tmpfs.
constexpr Durability kItemDurability = Durability::kReplaceOnly;

// Longest first line read from an item or the pid file; a longer one counts as no line.
constexpr std::size_t kMaxLine = 65535;

// The first line of the file behind fd, without its "\n" and a "\r" before it. Empty when the
// file is empty, unreadable or its first line is longer than kMaxLine.
std::string readFirstLine(int fd) {
  std::string text;
  if (readUpTo(fd, text, kMaxLine + 2) != 0) return "";
  const auto nl = text.find('\n');
  std::string line = nl == std::string::npos ? text : text.substr(0, nl);
  if (line.size() > kMaxLine) return "";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> itemPath(const std::string& dir, std::string_view key) {
  // Keys come from code; refusing path syntax keeps an item inside the storage directory.
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos) {
    return fail("invalid local storage key \"" + std::string(key) + "\"");
  }
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(key);
  return path;
}

Result<std::string> itemPath(std::string_view key) {
  return itemPath(settings().localStoragePath, key);
}

Status ensureDirectory(const std::string& dir) {
  struct stat st {};
  // Only a missing directory is created; any other problem shows when the file is opened.
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  return makeDirectories(dir, 0755);
}

Status incrementItemIn(const std::string& dir, std::string_view key) {
  if (auto st = ensureDirectory(dir); !st) return st;
  auto path = itemPath(dir, key);
  if (!path) return std::unexpected(std::move(path.error()));

  std::string first;
  // A missing item counts from 0; it is created by the write below, never empty before it.
  if (pathStateNoFollow(*path) != PathState::kMissing) {
    auto fd = openRegularFile(*path, O_RDONLY);
    if (!fd) return std::unexpected(std::move(fd.error()));
    first = readFirstLine(fd->get());
    if (const int err = fd->close(); err != 0) return sysFail("close", *path, err);
  }
  const auto parsed = parseI64(first);
  const std::int64_t current = parsed ? *parsed : 0;
  // Unsigned arithmetic so the largest value wraps instead of overflowing.
  const auto next =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(current) + std::uint64_t{1});
  return writeFileAtomic(*path, std::to_string(next), 0644, kItemDurability);
}

Result<std::string> getItemIn(const std::string& dir, std::string_view key) {
  auto path = itemPath(dir, key);
  if (!path) return std::unexpected(std::move(path.error()));
  auto fd = openRegularFile(*path, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  std::string content;
  // Items are small counters and markers; the cap only guards against a runaway file.
  if (const int err = readUpTo(fd->get(), content, std::size_t{16} << 20); err != 0) {
    return sysFail("read", *path, err);
  }
  return content;
}

}  // namespace

Status ensureLocalStorageDirectory() { return ensureDirectory(settings().localStoragePath); }

Status ensureRuntimeDirectory() { return ensureDirectory(settings().runtimePath); }

Status setItemInLocalStorage(std::string_view key, std::string_view value) {
  if (auto st = ensureLocalStorageDirectory(); !st) return st;
  auto path = itemPath(key);
  if (!path) return std::unexpected(std::move(path.error()));
  return writeFileAtomic(*path, value, 0644, kItemDurability);
}

Status incrementItemInLocalStorage(std::string_view key) {
  return incrementItemIn(settings().localStoragePath, key);
}

Result<std::string> getItemFromLocalStorage(std::string_view key) {
  return getItemIn(settings().localStoragePath, key);
}

Status incrementRuntimeItem(std::string_view key) {
  return incrementItemIn(settings().runtimePath, key);
}

Result<std::string> getRuntimeItem(std::string_view key) {
  return getItemIn(settings().runtimePath, key);
}

Status removeRuntimeState() {
  std::string dir = settings().runtimePath;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return errno == ENOENT ? Status{} : sysFail("remove", dir, errno);
  if (!S_ISDIR(st.st_mode)) {
    // A link or a file in the directory's place goes itself; nothing behind a link is touched.
    std::filesystem::remove(dir, ec);
    if (ec) return sysFail("remove", dir, ec.value());
    return {};
  }
  // Emptied, not removed: the directory may be a mount point or one the service manager made.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return sysFail("remove", entry.path().string(), ec.value());
  }
  if (ec) return sysFail("remove", dir, ec.value());
  return {};
}

Status removeLocalStorage() {
  std::string dir = settings().localStoragePath;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::error_code ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (!S_ISDIR(st.st_mode)) {
    // A link or a file in the directory's place goes itself; nothing behind a link is touched.
    std::filesystem::remove_all(dir, ec);
    if (ec) return sysFail("remove", dir, ec.value());
    return {};
  }
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename() == kLastUpdateAttemptItem) {
      kept = true;
      continue;
    }
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) return sysFail("remove", entry.path().string(), ec.value());
  }
  if (ec) return sysFail("remove", dir, ec.value());
  if (!kept && ::rmdir(dir.c_str()) != 0 && errno != ENOENT) return sysFail("remove", dir, errno);
  return {};
}

std::string getPid() {
  const std::string& path = settings().pidFile;
  auto fd = openRegularFile(path, O_RDONLY);
  if (!fd) {
    const std::string& text = fd.error().message;
    fmtPrintlnWithTime(text);
    appendSendDataLog(SendDataLog{kTypeIdPidFile, text});
    return "";
  }
  std::string line = readFirstLine(fd->get());
  if (const int err = fd->close(); err != 0) writeLogLine(sysErrorText("close", path, err));

  // Any Unicode digit counts ("²" passes here and fails the integer conversion later).
  for (std::size_t pos = 0; pos < line.size();) {
    if (!isNumberRune(decodeRune(line, pos))) return "";
  }
  return line;
}

Status setPid(pid_t pid) {
  const std::string& path = settings().pidFile;
  // No O_TRUNC and no replacement file: the daemon holds its flock on this very inode. Never
  // through a link: the pid would overwrite whatever file it points at.
  auto opened = openRegularFile(path, O_WRONLY | O_CREAT, 0644);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  // The new pid first, then the file cut to its length: a reader (a second `start -d`) never
  // meets an empty file while the launcher and the daemon both write it.
  const std::string text = std::to_string(pid);
  if (const int err = writeAll(fd.get(), text); err != 0) return sysFail("write", path, err);
  int rc;
  do {
    rc = ::ftruncate(fd.get(), static_cast<off_t>(text.size()));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return sysFail("truncate", path, errno);
  if (const int err = fd.close(); err != 0) writeLogLine(sysErrorText("close", path, err));
  return {};
}

bool isRunning() {
  const std::string pidText = getPid();
  if (pidText.empty()) return false;
  const auto parsed = parseI32(pidText);
  const std::int32_t pid = parsed ? *parsed : 0;
  if (pid <= 0) return false;

  const std::string statPath = hostPathsFromSettings().procFile(std::to_string(pid) + "/stat");
  UniqueFd fd(openRetry(statPath, O_RDONLY));
  if (fd.get() < 0) return false;
  std::string stat;
  if (readUpTo(fd.get(), stat, 65536) != 0) return false;
  // "pid (name) S ...": the name may itself hold ")" and blanks, so the state follows the last.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const auto state = stat.find_first_not_of(" \t", close + 1);
  if (state == std::string::npos) return false;
  const char letter = stat[state];
  return letter == 'R' || letter == 'S' || letter == 'I';
}

}  // namespace corvanel
