#include "base/host_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/settings.h"

namespace corvanel {
namespace {

// Reads fd to its end into out (cleared first); 0 or an errno.
int readAll(int fd, std::string& out) {
  out.clear();
  // /proc files report size 0, so read in steps until EOF.
  const int err = readUpTo(fd, out, kMaxHostFileSize + 1);
  if (err != 0) return err;
  return out.size() > kMaxHostFileSize ? EFBIG : 0;
}

}  // namespace

std::string HostPaths::procFile(std::string_view rel) const {
  return proc + "/" + std::string(rel);
}

std::string HostPaths::etcFile(std::string_view rel) const { return etc + "/" + std::string(rel); }

HostPaths hostPathsFromSettings() {
  HostPaths p;
  p.proc = settings().procRoot;
  return p;
}

Result<std::string> readHostFile(const std::string& path) {
  UniqueFd fd(openRetry(path, O_RDONLY));
  if (!fd.valid()) return sysFail("open", path, errno);
  std::string out;
  if (const int err = readAll(fd.get(), out); err != 0) {
    if (err == EFBIG) return fail("read " + path + ": file too large");
    return sysFail("read", path, err);
  }
  return out;
}

int readFileAt(int dirFd, const char* rel, std::string& out) {
  out.clear();
  int fd;
  do {
    fd = ::openat(dirFd, rel, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const UniqueFd owned(fd);
  // The kernel builds a process's stat, status and cmdline whole for each read call, so a read
  // that returns less than asked has reached the end: no second call just to see 0.
  std::size_t want = 4096;
  for (;;) {
    if (out.size() + want > kMaxHostFileSize + 1) want = kMaxHostFileSize + 1 - out.size();
    const std::size_t had = out.size();
    out.resize(had + want);
    const ssize_t n = ::read(fd, out.data() + had, want);
    if (n < 0) {
      out.resize(had);
      if (errno == EINTR) continue;
      return errno;
    }
    out.resize(had + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;
    if (out.size() > kMaxHostFileSize) return EFBIG;
    want = out.size();  // grow geometrically for long command lines
  }
  return 0;
}

}  // namespace corvanel
