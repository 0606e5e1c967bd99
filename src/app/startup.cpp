#include "app/startup.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/console.h"
#include "base/error.h"
#include "base/fs.h"
#include "state/config.h"

namespace corvanel {

void disableCoreDumps() {
  // No core file: the soft limit is enough for the kernel's own writer, and children inherit it.
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) == 0) {
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
  }
  // Not dumpable: no core even through a piped core handler, which ignores the limit, and no
  // ptrace or /proc/<pid>/mem reading by other processes of the same user. The agent still reads
  // its own /proc/self/stat, status and exe; the programs it runs are dumpable again after exec.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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
  const std::string integrationsDir = s.configFilePath + "integrations";
  if (pathState(integrationsDir) == PathState::kMissing) {
    if (auto st = makeDirectory(integrationsDir, 0755); !st) {
      printOut("Unable to create integrations folder: " + st.error().message + "\n");
      return 1;
    }
  }
  const std::string configPath = s.configFilePath + s.configFile;
  // A link at the path exists, even one to nowhere: it is never followed to create its target
  // (the read below refuses it). O_EXCL: a file that appeared meanwhile is not truncated.
  if (pathStateNoFollow(configPath) == PathState::kMissing) {
    const int fd =
        ::open(configPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      printOut("Unable to create config file: " + sysErrorText("open", configPath, errno) + "\n");
      return 1;
    }
    if (fd >= 0 && ::close(fd) != 0) writeLogLine(sysErrorText("close", configPath, errno));
  }
  s.configFileStore = configPath;

  auto config = parseConfigFile();
  if (!config) {
    fmtPrintlnWithTime("Unable to get config: " + config.error().message + ". Try again.");
    return 1;
  }
  if (!config->LogFile.empty()) s.logFile = config->LogFile;

  s.cntxt = DaemonContext{};
  s.cntxt.pidFileName = s.pidFile;
  s.cntxt.logFileName = s.logFile;
  return 0;
}

}  // namespace corvanel
