/*
 * Brings the disk and the settings into the state the daemon needs, in an order where each step
 * relies on the one before. Folders come first, then the configuration file inside them, then its
 * content, which can still change the log file name. The daemon context is filled last so that it
 * carries the final names. The first failure that matters ends the step with 1 and a printed line.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/console.h"
#include "base/error.h"
#include "base/fs.h"
#include "state/config.h"

namespace corvanel {

int runStartupStep(Settings& s) {
  // Only "does not exist" leads to creation; any other failure of the status query is passed
  // over and start-up goes on.
  if (pathState(s.logPath) == PathState::kMissing) {
    if (auto st = makeDirectories(s.logPath, 0755); !st) {
      printOut("Unable to create log folder: " + st.error().message + "\n");
      return 1;
    }
  }
  // Unlike the log folder, this one is created as a single level, so a missing parent is a
  // failure.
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
  if (pathState(configPath) == PathState::kMissing) {
    const int fd = ::open(configPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      printOut("Unable to create config file: " + sysErrorText("open", configPath, errno) + "\n");
      return 1;
    }
    // A failed close is only logged: the file exists by then, and start-up goes on.
    if (::close(fd) != 0) writeLogLine(sysErrorText("close", configPath, errno));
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
