#include "base/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace corvanel {

PathState pathState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

Status makeDirectories(const std::string& path, mode_t mode) {
  std::size_t pos = 0;
  while (pos < path.size()) {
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return sysFail("mkdir", path, ENOTDIR);
  return {};
}

Status makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return sysFail("mkdir", path, errno);
  return {};
}

}  // namespace corvanel
