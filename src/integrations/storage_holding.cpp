// Held storage writes. The lock guards the table only: no file is written under it, so a pass
// stuck on a slow disk never keeps the daemon's end from flushing the other files.
#include "integrations/storage_holding.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "state/local_storage.h"

namespace corvanel {
namespace {

// Tells the file this process wrote from one that replaced it: a rename gives a new inode, and
// a reused inode number still comes with another change time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Held {
  KeyValues lines;
  mode_t mode = 0;
  std::size_t maxLine = 0;
  std::optional<FileIdentity> written;  // the file as this process last replaced it
  std::chrono::steady_clock::time_point writtenAt;
  bool pending = false;  // lines newer than the file
};

struct Holding {
  std::mutex mu;
  std::chrono::steady_clock::duration interval{};
  SteadyNow now;
  std::map<std::string, Held> files;
};

// Never destroyed: the daemon's last flush may run while other tasks still write.
Holding& holding() {
  static Holding* const h = new Holding;
  return *h;
}

Status replace(const std::string& path, const KeyValues& lines, mode_t mode, std::size_t maxLine) {
  if (auto st = ensureLocalStorageDirectory(); !st) return st;
  return writeKeyValueFileAtomic(path, lines, mode, maxLine);
}

// Replaces the file and notes what was written (under the lock again); a failed replacement
// forgets the file, so the next pass reads what is on disk and writes again.
Status replaceAndNote(const std::string& path, const KeyValues& lines, mode_t mode,
                      std::size_t maxLine, std::chrono::steady_clock::time_point at) {
  Status st = replace(path, lines, mode, maxLine);
  const auto identity = st ? identityOf(path) : std::nullopt;
  Holding& h = holding();
  std::lock_guard lock(h.mu);
  if (h.interval == std::chrono::steady_clock::duration::zero()) return st;
  if (!identity) {
    h.files.erase(path);
    return st;
  }
  Held& held = h.files[path];
  held.written = identity;
  held.writtenAt = at;
  // A newer content held while this one was written stays pending.
  if (!held.pending || held.lines == lines) {
    held.lines = lines;
    held.mode = mode;
    held.maxLine = maxLine;
    held.pending = false;
  }
  return st;
}

}  // namespace

void holdStorageWrites(std::chrono::steady_clock::duration interval, SteadyNow now) {
  Holding& h = holding();
  std::lock_guard lock(h.mu);
  h.interval = interval;
  h.now = now ? std::move(now) : [] { return std::chrono::steady_clock::now(); };
  if (interval == std::chrono::steady_clock::duration::zero()) h.files.clear();
}

Status storeStorageLines(const std::string& path, KeyValues lines, mode_t mode,
                         std::size_t maxLine) {
  Holding& h = holding();
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard lock(h.mu);
    if (h.interval == std::chrono::steady_clock::duration::zero()) {
      return replace(path, lines, mode, maxLine);
    }
    now = h.now();
    const auto it = h.files.find(path);
    if (it != h.files.end() && now - it->second.writtenAt < h.interval &&
        it->second.written == identityOf(path)) {
      it->second.lines = std::move(lines);
      it->second.mode = mode;
      it->second.maxLine = maxLine;
      it->second.pending = true;
      return {};
    }
  }
  return replaceAndNote(path, lines, mode, maxLine, now);
}

std::optional<KeyValues> heldStorageLines(const std::string& path) {
  Holding& h = holding();
  std::lock_guard lock(h.mu);
  const auto it = h.files.find(path);
  if (it == h.files.end()) return std::nullopt;
  if (it->second.written != identityOf(path)) {
    h.files.erase(it);
    return std::nullopt;
  }
  return it->second.lines;
}

Status flushHeldStorage() {
  struct Due {
    std::string path;
    Held held;
  };
  std::vector<Due> due;
  Holding& h = holding();
  std::chrono::steady_clock::time_point now;
  {
    std::lock_guard lock(h.mu);
    if (h.interval == std::chrono::steady_clock::duration::zero()) return {};
    now = h.now();
    for (const auto& [path, held] : h.files) {
      if (held.pending && held.written == identityOf(path)) due.push_back({path, held});
    }
  }
  Status first;
  for (const Due& d : due) {
    Status st = replaceAndNote(d.path, d.held.lines, d.held.mode, d.held.maxLine, now);
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace corvanel
