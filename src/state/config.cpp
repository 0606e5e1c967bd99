// Reading and writing the main configuration file at settings().configFileStore. One mutex
// serialises every read and write in this process; writers also hold an flock on
// "<config>.lock" so that another agent process (a `register` beside the daemon) is not lost.
#include "state/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "base/console.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/kv_file.h"
#include "base/settings.h"

namespace corvanel {
namespace {

// The text fields in file order; the file key of each is fieldNameToKey of its name.
struct ConfigField {
  const char* name;
  std::string Config::*member;
};
constexpr ConfigField kConfigFields[] = {
    {"Uid", &Config::Uid},
    {"Password", &Config::Password},
    {"NodeUrl", &Config::NodeUrl},
    {"LogFile", &Config::LogFile},
};

// Every record is a fresh object, so the lock must belong to the file, not to the record.
std::mutex& configMutex() {
  static std::mutex mu;
  return mu;
}

// An exclusive flock on the configuration's lock file, released on destruction.
class ConfigFileLock {
 public:
  Status acquire() {
    const std::string path = settings().configFileStore + ".lock";
    auto opened = openRegularFile(path, O_RDWR | O_CREAT, 0600);
    if (!opened) return std::unexpected(std::move(opened.error()));
    fd_ = std::move(*opened);
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return sysFail("lock", path, errno);
    return {};
  }

 private:
  UniqueFd fd_;  // closing the last descriptor drops the flock
};

// The bodies of readConfig and writeConfig; callers hold configMutex().
Status readConfigLocked(Config& c) {
  // The configuration rules: its log_file decides where a root daemon writes, so a file that
  // another user owns or may write is refused as a whole.
  auto pairs = readKeyValueFile(settings().configFileStore);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  for (auto& [name, value] : *pairs) {
    if (name == "NodeUrl" && !value.empty() && value.back() != '/') value.push_back('/');
    for (const auto& field : kConfigFields) {
      if (name == field.name) c.*field.member = value;
    }
  }
  return {};
}

Status writeConfigLocked(const Config& c) {
  KeyValues lines;
  for (const auto& field : kConfigFields) {
    lines.emplace_back(fieldNameToKey(field.name), c.*field.member);
  }
  return writeKeyValueFileAtomic(settings().configFileStore, lines, 0600);
}

}  // namespace

Status readConfig(Config& c) {
  std::lock_guard lock(configMutex());
  return readConfigLocked(c);
}

Status writeConfig(const Config& c) {
  std::lock_guard lock(configMutex());
  ConfigFileLock fileLock;
  if (auto st = fileLock.acquire(); !st) return st;
  return writeConfigLocked(c);
}

Result<Config> parseConfigFile() {
  Config c;
  if (auto st = readConfig(c); !st) return std::unexpected(std::move(st.error()));
  return c;
}

Status updateConfigFile(const Config& c) {
  auto st = writeConfig(c);
  if (!st) printOut(st.error().message + "\n");
  return st;
}

Status modifyConfigFile(const std::function<void(Config&)>& change) {
  std::lock_guard lock(configMutex());
  ConfigFileLock fileLock;
  if (auto st = fileLock.acquire(); !st) return st;
  Config c;
  if (auto st = readConfigLocked(c); !st) return st;
  change(c);
  return writeConfigLocked(c);
}

}  // namespace corvanel
