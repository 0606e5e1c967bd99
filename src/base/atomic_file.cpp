#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/console.h"
#include "base/fd.h"

namespace corvanel {

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const auto slash = path.rfind('/');
  const std::string dirPrefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string tmpTemplate = dirPrefix + "." + base + ".tmp-XXXXXX";
  std::string tmp;

  // mkostemp creates the file O_EXCL with mode 0600, so a secret is never readable by others,
  // not even between creation and the fchmod below.
  UniqueFd fd;
  do {
    tmp = tmpTemplate;  // a failed attempt may have filled in the X's
    fd.reset(::mkostemp(tmp.data(), O_CLOEXEC));
  } while (fd.get() < 0 && errno == EINTR);
  if (fd.get() < 0) return sysFail("open", path, errno);

  const auto failAndRemove = [&](std::string_view op, int err) {
    fd.close();
    ::unlink(tmp.c_str());
    return sysFail(op, path, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return failAndRemove("chmod", errno);
  if (const int err = writeAll(fd.get(), content); err != 0) return failAndRemove("write", err);
  if (::fsync(fd.get()) != 0) return failAndRemove("sync", errno);
  if (const int err = fd.close(); err != 0) return failAndRemove("close", err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failAndRemove("rename", errno);

  // The new content is in place; syncing the directory makes the rename itself durable. Its
  // failure does not undo the update, so it is only logged.
  const std::string dir = dirPrefix.empty() ? "." : dirPrefix;
  UniqueFd dirFd(openRetry(dir, O_RDONLY | O_DIRECTORY));
  if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0) {
    fmtPrintlnWithTimeVerbose(sysErrorText("sync", dir, errno));
  }
  return {};
}

}  // namespace corvanel
