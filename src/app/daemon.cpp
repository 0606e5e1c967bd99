// Launching the daemon process and the parts of its branch: the executable is started again
// through the agent's one posix_spawn (own session, default signal dispositions), never through
// a shell.
#include "app/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/numbers.h"
#include "base/runtime.h"
#include "service/send_data.h"

extern char** environ;

namespace corvanel {
namespace {

constexpr int kNullFd = 3;  // the null device as the daemon's extra descriptor
constexpr int kPidFd = 4;   // the locked pid file

// The launcher's copies must not sit on 0..4, or one dup2 of the child's set-up could overwrite
// another's source (and dup2 onto itself would leave close-on-exec set).
Status moveAbove(UniqueFd& fd, int lowest, const std::string& what) {
  if (fd.get() >= lowest) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return sysFail("dup", what, errno);
  fd.reset(moved);
  return {};
}

std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

Result<std::string> ownExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return sysFail("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The current environment with the marker set to "1" (replacing any inherited value).
std::vector<std::string> daemonEnvironment() {
  const std::string prefix = std::string(kDaemonMarker) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  }
  env.push_back(prefix + "1");
  return env;
}

struct SpawnFiles {
  UniqueFd devNull;
  UniqueFd pid;
  UniqueFd log;
};

// Own session (no controlling terminal), default signal dispositions (the launcher ignores
// SIGPIPE); descriptors as createDaemon describes, every other one closed. SIGTERM starts
// blocked: one sent while the daemon is still starting waits for the daemon's own wait for it
// (which ends it cleanly) instead of killing it half-way.
SpawnSpec daemonSpawnSpec(const SpawnFiles& f, const std::string& workDir) {
  SpawnSpec spec;
  spec.fds = {{STDIN_FILENO, f.devNull.get()},
              {STDOUT_FILENO, f.log.get()},
              {STDERR_FILENO, f.log.get()},
              {kNullFd, f.devNull.get()},
              {kPidFd, f.pid.get()}};
  spec.closeFrom = kPidFd + 1;
  spec.workDir = workDir;
  spec.newSession = true;
  spec.blockedSignals = {SIGTERM};
  return spec;
}

Status writePid(int fd, const std::string& path, pid_t pid) {
  if (::ftruncate(fd, 0) != 0) return sysFail("truncate", path, errno);
  if (const int err = writeAll(fd, std::to_string(pid)); err != 0) {
    return sysFail("write", path, err);
  }
  return {};
}

// `status` tells a running daemon by trying a shared lock on the pid file and dropping it at once,
// so an exclusive attempt can meet such a probe for an instant. Only when no shared lock can be
// had either does a daemon hold the file; until then the attempt is repeated for a while. (A
// non-blocking flock never sleeps, so it is not interrupted.)
constexpr std::chrono::seconds kPidLockPatience{5};

Status lockPidFile(int fd, const std::string& path) {
  const auto giveUp = std::chrono::steady_clock::now() + kPidLockPatience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return sysFail("flock", path, errno);
    const bool daemonHolds = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    if (daemonHolds && errno != EWOULDBLOCK) return sysFail("flock", path, errno);
    if (!daemonHolds) ::flock(fd, LOCK_UN);
    if (daemonHolds || std::chrono::steady_clock::now() >= giveUp) {
      return fail("daemon: Resource temporarily unavailable");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

LogSink sinkFor(const std::shared_ptr<LogFile>& log) {
  // A line the file refuses has nowhere else to go.
  return [log](std::string_view line) { static_cast<void>(log->Write(line)); };
}

// setupLog's task: rotates every period (when there is one) and writes held lines once due
// (when window is above zero), until stopped.
void runLogTask(std::stop_token stop, const std::shared_ptr<LogFile>& log,
                std::optional<std::chrono::nanoseconds> period,
                std::chrono::steady_clock::duration window) {
  using std::chrono::steady_clock;
  const bool holds = window > steady_clock::duration::zero();
  std::mutex mu;
  std::condition_variable_any cv;
  auto nextRotation = steady_clock::now() + period.value_or(std::chrono::nanoseconds::zero());
  for (;;) {
    auto wake = holds ? log->heldDue().value_or(steady_clock::now() + window) : nextRotation;
    if (period) wake = std::min(wake, nextRotation);
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, wake, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (holds) log->FlushIfDue();
    if (period && steady_clock::now() >= nextRotation) {
      if (auto st = log->Rotate(); !st) writeLogLine("Unable to rotate log: " + st.error().message);
      setLogSink(sinkFor(log));
      nextRotation += *period;
    }
  }
}

}  // namespace

Status createDaemon(const DaemonContext& cntxt) {
  const auto exe = ownExecutable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<std::string> env = daemonEnvironment();

  SpawnFiles f;
  f.devNull.reset(openRetry("/dev/null", O_RDWR));
  if (!f.devNull.valid()) return sysFail("open", "/dev/null", errno);
  const std::string pidPath = absolutePath(cntxt.pidFileName);
  // Never through a link: the launcher writes the pid into this file.
  auto pid = openRegularFile(pidPath, O_RDWR | O_CREAT, cntxt.pidFilePerm);
  if (!pid) return std::unexpected(std::move(pid.error()));
  f.pid = std::move(*pid);
  if (auto st = lockPidFile(f.pid.get(), pidPath); !st) return st;
  auto log = openLogFile(cntxt.logFileName, O_WRONLY | O_APPEND | O_CREAT, cntxt.logFilePerm);
  if (!log) return std::unexpected(std::move(log.error()));
  f.log = std::move(*log);
  for (auto [fd, what] : {std::pair{&f.devNull, "/dev/null"}, std::pair{&f.pid, pidPath.c_str()},
                          std::pair{&f.log, cntxt.logFileName.c_str()}}) {
    if (auto st = moveAbove(*fd, kPidFd + 1, what); !st) return st;
  }

  std::vector<std::string> args = cntxt.args;
  if (args.empty()) args.push_back(*exe);
  const auto child = spawnProgram(*exe, args, env, daemonSpawnSpec(f, cntxt.workDir));
  if (!child) return sysFail("fork/exec", *exe, child.error());
  // The daemon writes its pid too once its loop starts; writing it now means the file names the
  // daemon as soon as `start -d` returns (what a service manager reads).
  if (auto st = writePid(f.pid.get(), pidPath, *child); !st) fmtPrintlnWithTime(st.error().message);
  return {};
}

std::int32_t logRotationPeriodFromArgs(const std::vector<std::string>& args) {
  std::int32_t period = 1;
  for (const std::string_view arg : args) {
    // The pieces between the colons: the first names the setting, the second is its value.
    const std::size_t colon = arg.find(':');
    if (colon == std::string_view::npos || arg.substr(0, colon) != "logRotationPeriod") continue;
    std::string_view value = arg.substr(colon + 1);
    value = value.substr(0, value.find(':'));
    if (const auto n = parseI32(value); !n) {
      fmtPrintlnWithTime("Failed to set log rotation. Log rotation period is now 1 day");
      period = 1;
    } else {
      period = *n == 0 ? 1 : *n;
    }
    writeLogLine("Log rotation period = " + std::to_string(period) + " day");
  }
  return period;
}

LogRotationOptions daemonRotationOptions() {
  LogRotationOptions opts;
  const Settings& s = settings();
  if (s.appEnv != "dev" && s.appEnv != "localRemote") return opts;
  const auto text = processEnvironment()(kDevLogDayVariable);
  if (!text) return opts;
  const auto ms = parseI64(*text);
  if (!ms || *ms <= 0) return opts;
  opts.day = std::chrono::milliseconds(*ms);
  const auto wallStart = std::chrono::system_clock::now();
  const auto steadyStart = std::chrono::steady_clock::now();
  const std::int64_t dayMs = *ms;
  opts.clock = [wallStart, steadyStart, dayMs] {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - steadyStart);
    return wallStart + std::chrono::milliseconds(elapsed.count() * 86'400'000 / dayMs);
  };
  return opts;
}

LogHolding daemonLogHolding() {
  return {.window = kLogHoldWindow,
          .routine =
              [](std::string_view line) {
                // The stamped line ends in the printers' blank and the line end.
                return line.ends_with(" " + std::string(kPostSentLine) + " \n");
              },
          .now = {}};
}

LogSetup setupLog(std::int64_t days, UniqueFd stream, const LogRotationOptions& opts,
                  LogHolding holding) {
  LogSetup setup;
  const auto window = holding.window;
  const bool holds = window > std::chrono::steady_clock::duration::zero();
  setup.log = NewLogFile(settings().logFile, std::move(stream), opts.clock, {}, std::move(holding));
  setLogSink(sinkFor(setup.log));

  std::optional<std::chrono::nanoseconds> period;
  if (days > 0) {
    const auto dayNs = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.day).count();
    if (dayNs <= 0 || days > INT64_MAX / dayNs) {
      writeLogLine("Unable to rotate log: a period of " + std::to_string(days) +
                   " days is too long; the log is not rotated");
    } else {
      period = std::chrono::nanoseconds(days * dayNs);
    }
  }
  if (!period && !holds) return setup;
  auto task = startThread<std::jthread>(runLogTask, setup.log, period, window);
  if (!task) {
    // Without the task held lines still go out with the next line after the window.
    if (period) {
      writeLogLine("Unable to rotate log: " + task.error().message + "; the log is not rotated");
    }
    return setup;
  }
  setup.rotation = std::move(*task);
  return setup;
}

void closeOnExecAboveStdio() {
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the open descriptors.
  const DirHandle d = openDirectory("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    const auto fd = parseI32(e->d_name);
    if (!fd || *fd <= STDERR_FILENO || *fd == own) continue;
    const int flags = ::fcntl(*fd, F_GETFD);
    if (flags >= 0) ::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace corvanel
