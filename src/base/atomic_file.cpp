// The temporary files of a directory's writers are guarded by flocks on the directory itself:
// every writer holds a shared lock from creating its temporary file until the rename, so a
// writer that gets the lock exclusively knows that any temporary file present belongs to a
// writer that died (a killed process drops its locks) and may remove it.
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/console.h"
#include "base/fd.h"
#include "base/fs.h"

namespace corvanel {
namespace {

constexpr std::string_view kTmpSuffix = ".tmp-XXXXXX";

int flockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Removes the temporary files of earlier writes of base ("." + base + ".tmp-" and six more
// characters). Called only under the directory's exclusive lock.
void removeStaleTemporaries(const std::string& dir, int dirFd, const std::string& base) {
  const std::string prefix = "." + base + ".tmp-";
  DirHandle d = openDirectory(dir);
  if (!d) return;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    ::unlinkat(dirFd, e->d_name, 0);
  }
}

// Takes the directory's shared lock, cleaning up after dead writers first when no other writer
// is at work. A directory that cannot be locked (a file system without flock) is written
// without the clean-up.
void lockForWriting(const std::string& dir, int dirFd, const std::string& base) {
  if (dirFd < 0) return;
  if (flockRetry(dirFd, LOCK_EX | LOCK_NB) == 0) removeStaleTemporaries(dir, dirFd, base);
  // From exclusive to shared the lock may be let go for a moment; no temporary file of ours
  // exists yet, so a cleaner getting in between has nothing of ours to remove.
  flockRetry(dirFd, LOCK_SH);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                       Durability durability) {
  const bool synced = durability == Durability::kSynced;
  const auto slash = path.rfind('/');
  const std::string dirPrefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = dirPrefix.empty() ? "." : dirPrefix;

  // Held to the end: the lock lasts as long as the temporary file may exist.
  UniqueFd dirFd(openRetry(dir, O_RDONLY | O_DIRECTORY));
  const int dirErrno = errno;
  lockForWriting(dir, dirFd.get(), base);

  const std::string tmpTemplate = dirPrefix + "." + base + std::string(kTmpSuffix);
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
  // The data must be on disk before the rename is: otherwise a power loss can leave the new
  // name on an empty file.
  if (synced && ::fsync(fd.get()) != 0) return failAndRemove("sync", errno);
  if (const int err = fd.close(); err != 0) return failAndRemove("close", err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failAndRemove("rename", errno);

  // The new content is in place; syncing the directory makes the rename itself durable. Its
  // failure does not undo the update, so it is only logged.
  if (!synced) return {};
  if (!dirFd.valid()) {
    fmtPrintlnWithTimeVerbose(sysErrorText("sync", dir, dirErrno));
  } else if (::fsync(dirFd.get()) != 0) {
    fmtPrintlnWithTimeVerbose(sysErrorText("sync", dir, errno));
  }
  return {};
}

}  // namespace corvanel
