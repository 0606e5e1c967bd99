/*
 * Classifies paths, creates directories, and opens files while refusing anything but a regular
 * file whose last component is not a symbolic link. The creating and opening functions report a
 * failure as a value naming the path. The status openRegularFile fills in comes from the open
 * descriptor, so a caller that passes it to checkTrustedFile judges the very file it will read,
 * even if the path has since been replaced.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace corvanel {

PathState pathState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  // Other errors, such as EACCES or a file used as a directory (ENOTDIR), give kUnknown, so a
  // caller does not take an unreadable path for an absent one. A dangling link counts as missing
  // here because stat follows it.
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

PathState pathStateNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return PathState::kExists;
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

Status makeDirectories(const std::string& path, mode_t mode) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    // Starting one past pos skips the slash that ended the last prefix: "/a/b" yields "/a", then
    // "/a/b".
    auto slash = path.find('/', pos + 1);
    if (slash == std::string::npos) slash = path.size();
    const std::string prefix = path.substr(0, slash);
    pos = slash;
    if (prefix.empty() || prefix == "/") continue;
    // An existing level is passed over whatever it is: the next level's mkdir then names the
    // real problem (a file in the way, a link to nowhere).
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
      return sysFail("mkdir", prefix, errno);
  }
  // EEXIST was passed over above, so this catches a plain file at path itself. An empty path skips
  // the loop and fails here with ENOENT.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return sysFail("mkdir", path, ENOTDIR);
  return {};
}

Status makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return sysFail("mkdir", path, errno);
  return {};
}

Result<UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode, struct stat* st) {
  // O_NONBLOCK only for the open itself: a FIFO would otherwise wait for a writer for ever.
  UniqueFd fd(openRetry(path, flags | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd.valid()) {
    // Saved before lstat can overwrite it. ELOOP can also come from a link cycle among the parent
    // directories, hence the check that the last component really is a link.
    const int err = errno;
    struct stat link {};
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fail("open " + path + ": refused, a symbolic link (not followed)");
    }
    return sysFail("open", path, err);
  }
  struct stat own {};
  struct stat& status = st != nullptr ? *st : own;
  if (::fstat(fd.get(), &status) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(status.st_mode)) return fail("open " + path + ": refused, not a regular file");
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::string untrustedFileProblem(const struct stat& st) {
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    std::string expected = "root";
    if (self != 0) expected += " or uid " + std::to_string(self);
    return "owned by uid " + std::to_string(st.st_uid) + ", not by " + expected;
  }
  // 0664 is refused (0664 & 0022 is 0020), while 0644 passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode + ")";
  }
  return "";
}

Status checkTrustedFile(const struct stat& st, const std::string& path) {
  if (auto problem = untrustedFileProblem(st); !problem.empty()) {
    return fail("open " + path + ": refused, " + problem);
  }
  return {};
}

}  // namespace corvanel
