/*
 * Turns environment variables into the settings the process runs with, and prepares the folders
 * and configuration file they name. settingsFromEnvironment() fills a fresh Settings through a
 * lookup function, while settings() hands out the one shared instance. runStartupStep() needs the
 * paths to be final already: it creates what is missing under them, reads the configuration and
 * copies the result into the daemon context. A failure there is printed and returned as 1, which
 * leaves ending the process to the caller.
 */
#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/console.h"
#include "state/config.h"
#include "state/error.h"

namespace corvanel {
namespace {

// Replaces scheme://HOST/... of url by host (host[:port]).
std::string withHost(std::string_view url, std::string_view host) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || host.empty()) return std::string(url);
  const std::size_t hostStart = schemeEnd + 3;
  std::size_t hostEnd = url.find('/', hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string out(url.substr(0, hostStart));
  out.append(host);
  out.append(url.substr(hostEnd));
  return out;
}

// Kind of a path: exists, does not exist, or the status query failed otherwise.
enum class PathState { kExists, kMissing, kUnknown };
PathState pathState(const std::string& path) {
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::kExists;
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

// mkdir -p with mode for each created level; the error names the level that failed.
Status makeDirectories(const std::string& path, mode_t mode) {
  // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b"; a level that already exists is
  // passed over.
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return sysFail("mkdir", prefix, errno);
    }
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the final path is checked to
  // be a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return sysFail("mkdir", path, ENOTDIR);
  return {};
}

// Creates one level only: the parent must exist, and an existing path is an error.
Status makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return sysFail("mkdir", path, errno);
  return {};
}

}  // namespace

Settings& settings() {
  static Settings s;
  return s;
}

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null byte, which getenv needs. A
    // variable set to nothing gives an empty string, not nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Settings settingsFromEnvironment(const EnvLookup& env) {
  Settings s;
  s.appEnv = env("corvanel_app_env").value_or("");
  s.devEnv = env("corvanel_dev_env").value_or("");
  if (auto core = env("corvanel_core_url"); core && !core->empty()) s.coreUrl = *core;

  const std::string devCoreHost = env(kDevCoreHostVariable).value_or("");
  // Later blocks override earlier ones: "dev" replaces a URL from corvanel_core_url, "localRemote"
  // then replaces the URL again, and "docker" has the last word.
  if (s.appEnv == "dev" || s.appEnv == "localRemote") {
    const std::string home = env("CORVANEL_DEV_HOME").value_or("");
    s.coreUrl = withHost(kDevCoreUrl, devCoreHost);
    s.configFilePath = home + "/";
    s.integrationsPath = home + "/";
    s.pidFile = home + "/corvanel.pid";
    s.logFile = home + "/corvanel.log";
    s.localStoragePath = home + "/localstorage/";
  }
  if (s.appEnv == "localRemote") {
    s.coreUrl = withHost(kLocalRemoteCoreUrl, devCoreHost);
    s.configFile = "corvanel_remote_local.conf";
  }
  if (s.devEnv == "docker") {
    s.coreUrl = withHost(kDockerCoreUrl, devCoreHost);
    s.configFile = "corvanel_docker.conf";
  }
  // Joined last, since the blocks above may change either half.
  s.configFileStore = s.configFilePath + s.configFile;
  return s;
}

int runStartupStep(Settings& s) {
  // Only "does not exist" leads to creation; any other failure of the status query is passed
  // over and start-up goes on.
  if (pathState(s.logPath) == PathState::kMissing) {
    if (auto st = makeDirectories(s.logPath, 0755); !st) {
      printOut("Unable to create log folder: " + st.error().message + "\n");
      return 1;
    }
  }
  if (pathState(s.configFilePath) == PathState::kMissing) {
    if (auto st = makeDirectory(s.configFilePath, 0755); !st) {
      printOut("Unable to create config folder: " + st.error().message + "\n");
      return 1;
    }
  }
  // Joined without a separator, so configFilePath must end in '/'.
  const std::string integrationsDir = s.configFilePath + "integrations";
  if (pathState(integrationsDir) == PathState::kMissing) {
    if (auto st = makeDirectory(integrationsDir, 0755); !st) {
      printOut("Unable to create integrations folder: " + st.error().message + "\n");
      return 1;
    }
  }
  const std::string configPath = s.configFilePath + s.configFile;
  if (pathState(configPath) == PathState::kMissing) {
    // Mode 0600 because the configuration holds the password.
    const int fd = ::open(configPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      printOut("Unable to create config file: " + sysErrorText("open", configPath, errno) + "\n");
      return 1;
    }
    if (::close(fd) != 0) writeLogLine(sysErrorText("close", configPath, errno));
  }
  s.configFileStore = configPath;

  auto config = parseConfigFile();
  if (!config) {
    fmtPrintlnWithTime("Unable to get config: " + config.error().message + ". Try again.");
    return 1;
  }
  // An empty LogFile keeps the name already chosen; this must precede the copy into cntxt below.
  if (!config->LogFile.empty()) s.logFile = config->LogFile;

  s.cntxt = DaemonContext{};
  s.cntxt.pidFileName = s.pidFile;
  s.cntxt.logFileName = s.logFile;
  return 0;
}

std::string generalReplace(std::string_view text) {
  // Bytes outside this ASCII list are kept, so UTF-8 text stays whole: "a-b_c.1 d" becomes "abc1
  // d".
  static constexpr std::string_view kDeleted = "-,.%@!#$^&*()_+={}\"':;~";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kDeleted.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

}  // namespace corvanel
