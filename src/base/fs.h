// Small file-system helpers: directory handles, the kind of a path, and `mkdir -p`.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"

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

// Like `mkdir -p`: creates path and its missing parents with mode (less the umask). Fails when
// path does not end up a directory; the error names the level that failed.
[[nodiscard]] Status makeDirectories(const std::string& path, mode_t mode);

// One mkdir; the error names the path.
[[nodiscard]] Status makeDirectory(const std::string& path, mode_t mode);

}  // namespace corvanel
