// Handlers of the command table: banner, version, start (in the foreground or as a daemon), the
// daemon-process branch, pause's duration choice and unregister's confirmation.
#include "app/command_handlers.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/collection_pass.h"
#include "agent/run_loop.h"
#include "agent/snapshot.h"
#include "app/cli_commands.h"
#include "app/daemon.h"
#include "app/diagnosis.h"
#include "base/console.h"
#include "base/fs.h"
#include "base/runtime.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "base/unix_clock.h"
#include "integrations/storage_holding.h"
#include "service/add_device.h"
#include "service/delete_device.h"
#include "service/pause.h"
#include "service/send_data.h"
#include "state/config.h"
#include "state/local_storage.h"
#include "stats/json_writer.h"

namespace corvanel {
namespace {

std::string flag(bool on) { return on ? "true" : "false"; }

Preferences preferencesFrom(const registerT& o) {
  return Preferences{o.Group,
                     o.SubGroup,
                     o.Notification,
                     flag(o.AutoDiscovery),
                     flag(o.AutoTrigger),
                     flag(o.AutoUpdate),
                     flag(o.PingModule),
                     flag(o.HttpModule),
                     flag(o.DnsModule),
                     flag(o.FtpModule),
                     flag(o.SmtpModule),
                     flag(o.ImapModule),
                     flag(o.Pop3Module),
                     flag(o.Ipv4),
                     flag(o.Ipv6),
                     flag(o.Heartbeat)};
}

int deleteDeviceCmd() { return deleteDevice() ? 0 : 1; }

// Empties the pid file, never through a link (truncate(2) would empty whatever it points at).
bool truncatePidFile() {
  auto fd = openRegularFile(settings().pidFile, O_WRONLY);
  return fd && ::ftruncate(fd->get(), 0) == 0;
}

// `start -d` once the log file is chosen: launches the daemon and ends.
int startDaemon(const startT& o, const std::string& logFile) {
  DaemonContext& c = settings().cntxt;
  c.args.push_back("corvanel: daemon");
  c.args.push_back("logRotationPeriod:" + std::to_string(o.LogRotationPeriod));
  c.logFileName = logFile;
  // A pid file naming no running agent is stale; a daemon that is still running keeps its lock
  // on the file all the same, so emptying it cannot let a second one start.
  if (!isRunning() && !truncatePidFile()) fmtPrintlnWithTime("Pid file is not empty");
  if (auto st = createDaemon(c); !st) {
    fmtPrintlnWithTime(st.error().message);
    return 1;
  }
  return 0;
}

}  // namespace

void printBanner() {
  printOut("corvanel v" + settings().agentVersion + " (" + std::string(kWebDomain) + ")\n");
  printOut("Type corvanel help to see help information\n");
}

int versionCmd(const versionT& o) {
  if (o.OnlyNumber) {
    printOut(settings().agentVersion + "\n");
  } else {
    printOut("corvanel version: " + settings().agentVersion + "\n");
  }
  return 0;
}

// The key comes from the environment in development.
int registerCmd(const registerT& o) {
  std::string key = o.Key;
  const EnvLookup env = processEnvironment();
  if (settings().appEnv == "dev") key = env("corvanel_api_key").value_or("");
  if (settings().appEnv == "localRemote") key = env("corvanel_api_key_local").value_or("");
  return addDevice(key, o.Region, preferencesFrom(o)) ? 0 : 1;
}

int unpauseCmd() { return unpauseServer() ? 0 : 1; }

int discoverCmd() { return manualDiscoveryRequest() ? 0 : 1; }

int startCmd(const startT& o) {
  setVerbose(o.Verbose);
  if (isRunning()) {
    printOut("corvanel is already running with pid " + getPid() + " ...\n");
    return 0;
  }
  // Nothing started: status 1, so a service manager or script sees it.
  if (auto st = removeLocalStorage(); !st) {
    fmtPrintlnWithTime(st.error().message);
    return 1;
  }
  if (auto st = removeRuntimeState(); !st) {
    fmtPrintlnWithTime(st.error().message);
    return 1;
  }
  auto config = parseConfigFile();
  if (!config) {
    fmtPrintlnWithTime("Unable to get config: " + config.error().message + ". Try again.");
    return 1;
  }
  std::string logFile = o.LogFile;
  if (logFile.empty()) logFile = config->LogFile;
  if (logFile.empty()) logFile = settings().logFile;
  // Written only when the choice changed. Only log_file changes: the rest is re-read under the
  // file lock, so a registration that happened meanwhile in another process is kept. A file that
  // reads but cannot be written (a full disk, a read-only /etc) does not stop the agent: it is
  // what reports that disk.
  if (logFile != config->LogFile) {
    if (auto st = modifyConfigFile([&](Config& c) { c.LogFile = logFile; }); !st) {
      printOut(st.error().message + "\n");
      fmtPrintlnWithTime("Could not update config file: " + st.error().message);
    }
  }
  settings().logFile = logFile;
  if (o.Daemon) return startDaemon(o, logFile);
  // The foreground agent runs until its process is killed; the loop returns only when it could
  // not start (the pid file cannot be written), which is a failure.
  AgentState state;
  start(false, defaultRunLoopSettings(systemUnixNow), state, std::stop_token{});
  return 1;
}

int testCmd() {
  noteCollectionWait();
  const auto snapshot = encodeSnapshot(getData());
  const auto config = parseConfigFile();
  notePostWait(config ? config->NodeUrl : std::string());
  return sendData(false, snapshot, systemUnixNow, hostUpdateCommands()).sent ? 0 : 1;
}

int collectCmd(const collectT& o) {
  // A pass keeps counters and integration baselines in local storage. A private directory keeps
  // a running agent's baselines untouched; rate integrations therefore report their first-pass
  // skip value here.
  char dir[] = "/tmp/corvanel-collect-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    writeStderrLine("collect: " + sysErrorText("mkdtemp", dir, errno));
    return 1;
  }
  const std::string saved = settings().localStoragePath;
  settings().localStoragePath = std::string(dir) + "/";
  auto text = encodeSnapshot(getData());
  settings().localStoragePath = saved;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!text) {
    writeStderrLine(text.error().message);
    return 1;
  }
  printOut((o.Pretty ? indentJson(*text) : *text) + "\n");
  return 0;
}

int pauseCmd(const pauseT& o, const std::vector<std::string>& args,
             const std::vector<std::string>& words) {
  const std::string duration = selectPauseDuration(o.Duration, args, words);
  if (duration.empty()) {
    fmtPrintlnWithTime("time must be in the format 2w4d6h45m");
    return 1;
  }
  return pauseServer(duration, systemUnixNow()) ? 0 : 1;
}

int unregisterCmd(const uninstallT& o) {
  std::string message;
  struct stat st {};
  if (::stat(settings().configFileStore.c_str(), &st) != 0) {
    message = "config file does not exist";
  } else if (auto config = parseConfigFile(); !config) {
    message = config.error().message;
  } else if (config->Uid.empty() || config->Password.empty()) {
    message = "config file does not contain necessary data";
  }
  if (!message.empty()) {
    fmtPrintlnWithTime(message);
    return 1;
  }
  if (o.Yes) return deleteDeviceCmd();

  printOut(
      "Are you sure you want to unregister your server from Velmoria? All data and graphs will be "
      "lost. [y/N]:");
  const auto line = readStdinLine();
  if (!line) {
    printOut("Invalid input\n");
    return 1;
  }
  if (trimSpace(asciiLower(*line)) == "y") return deleteDeviceCmd();
  // Declining is an answer, not a failure.
  return 0;
}

int runDaemonProcess(const std::vector<std::string>& args) {
  // First, before any task or child exists: the inherited lock and null device stay here, and
  // SIGTERM is taken by the wait below only (every thread inherits the mask).
  closeOnExecAboveStdio();
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

  fmtPrintlnWithTime("- - - - - - - - - - - - - - -");
  fmtPrintlnWithTime("daemon started " + std::to_string(::getpid()));
  const std::int32_t logRotationPeriod = logRotationPeriodFromArgs(args);

  // The launcher connected standard error to the log file; the LogFile writes through a copy.
  UniqueFd stream(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  LogSetup log =
      setupLog(logRotationPeriod, std::move(stream), daemonRotationOptions(), daemonLogHolding());
  holdStorageWrites(kStorageWriteInterval);

  // Whoever ends the process (SIGTERM below, or a task finding no credentials) puts the held
  // baselines on disk, then writes the last line and closes the file under the log's lock (with
  // the lines it held first), so a task still printing cannot follow it.
  setLastLineWriter([file = log.log](std::string_view line) {
    if (Status st = flushHeldStorage(); !st) {
      fmtPrintlnWithTime("Unable to update storage file: " + st.error().message);
    }
    file->WriteLast(line);
  });

  // The run loop's state lives until the process ends; its tasks are never joined.
  static AgentState state;
  auto loop = startThread(
      [] { start(true, defaultRunLoopSettings(systemUnixNow), state, std::stop_token{}); });
  if (!loop) exitProcessWithLine(1, "Could not start the run loop: " + loop.error().message);
  loop->detach();

  int sig = 0;
  if (const int rc = ::sigwait(&term, &sig); rc != 0) writeLogLine("Error: " + errnoText(rc));
  // Tasks are not waited for; the configuration writer is atomic, so ending in the middle of a
  // pass or a post leaves no half-written file.
  exitProcessWithLine(0, "daemon terminated");
}

}  // namespace corvanel
