// Small file-system helpers: directory handles, the kind of a path, `mkdir -p`, and opening a
// file the agent reads or writes only when it is a regular file reached without a symbolic link.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace corvanel {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// An open directory stream, closed when it goes out of scope.
using DirHandle = std::unique_ptr<DIR, DirCloser>;
inline DirHandle openDirectory(const std::string& path) {
  return DirHandle(::opendir(path.c_str()));
}

// Kind of a path: exists, does not exist, or the status query failed otherwise.
enum class PathState { kExists, kMissing, kUnknown };
PathState pathState(const std::string& path);
// The same for path itself: a symbolic link exists even when what it names does not.
PathState pathStateNoFollow(const std::string& path);

// Like `mkdir -p`: creates path and its missing parents with mode (less the umask). Fails when
// path does not end up a directory; the error names the level that failed.
[[nodiscard]] Status makeDirectories(const std::string& path, mode_t mode);

// One mkdir; the error names the path.
[[nodiscard]] Status makeDirectory(const std::string& path, mode_t mode);

// open(2) of path with flags and mode (O_CREAT allowed), kept only when it is a regular file: a
// symbolic link as the last component is never followed (so a link planted at an agent-owned
// path neither redirects a write nor makes start-up create its target), and a FIFO or device is
// refused without blocking on it or reading from it. *st, when given, receives the file's status.
// Failures: "open <path>: refused, a symbolic link (not followed)", "open <path>: refused, not a
// regular file", or the system's "open <path>: <reason>".
[[nodiscard]] Result<UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode = 0,
                                               struct stat* st = nullptr);

// Why a file that decides what the agent runs, connects to or writes (its configuration) must
// not be trusted, or "" when it may: it must be owned by root or by the user the agent runs as,
// and writable by nobody else. The text reads "owned by uid 65534, not by root" or "writable by
// group or others (mode 0666)".
std::string untrustedFileProblem(const struct stat& st);

// untrustedFileProblem as a failure "open <path>: refused, <problem>".
[[nodiscard]] Status checkTrustedFile(const struct stat& st, const std::string& path);

}  // namespace corvanel
