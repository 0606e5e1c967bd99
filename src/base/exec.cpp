// Running external programs: posix_spawn with an argument vector (never a shell), stdout read
// through a pipe under a deadline, the child's process group killed when the deadline passes or
// the output grows past its cap. A child that outlives its SIGKILL (stuck in the kernel) goes to
// one reaper thread shared by the whole process.
#include "base/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/fd.h"
#include "base/runtime.h"

extern char** environ;

namespace corvanel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNotStarted[] = "exec: not started";
constexpr char kKilled[] = "signal: killed";
// Used when PATH is unset, as a daemon started by hand from a bare environment may be.
constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// After SIGKILL a process normally goes at once; one stuck in uninterruptible sleep may not.
constexpr std::chrono::seconds kReapGrace{5};

// Our pipe ends must not sit on 0, 1 or 2 (possible when the agent's own stdio is closed), or
// the child's redirections would overwrite one with another.
bool moveAboveStdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysFail("pipe", "", errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!moveAboveStdio(p.read) || !moveAboveStdio(p.write)) return sysFail("pipe", "", errno);
  return p;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::vector<std::string> buildEnvironment(const ExecOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(opts.extraEnv.begin(), opts.extraEnv.end(),
                                      [&](const auto& kv) { return kv.first == key; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : opts.extraEnv) env.push_back(key + "=" + value);
  return env;
}

// A null-terminated char* array over strings that outlive it, as argv and envp want it.
std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's two set-up objects, destroyed with the handle.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attrOk_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the errno value of the first step that failed.
  int prepare(const SpawnSpec& spec) {
    if (!actionsOk_ || !attrOk_) return ENOMEM;
    int rc = 0;
    const auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    for (const SpawnSpec::Fd& fd : spec.fds) {
      step(fd.source >= 0
               ? ::posix_spawn_file_actions_adddup2(&actions_, fd.source, fd.target)
               : ::posix_spawn_file_actions_addopen(&actions_, fd.target, fd.path, fd.flags, 0));
    }
    step(::posix_spawn_file_actions_addclosefrom_np(&actions_, spec.closeFrom));
    if (!spec.workDir.empty()) {
      step(::posix_spawn_file_actions_addchdir_np(&actions_, spec.workDir.c_str()));
    }
    // sigfillset leaves out glibc's two internal signals, which its posix_spawn hands on
    // ignored; every glibc program installs its own handlers for them at start-up.
    sigset_t all;
    sigset_t mask;
    ::sigfillset(&all);
    ::sigemptyset(&mask);
    for (const int sig : spec.blockedSignals) ::sigaddset(&mask, sig);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
    if (spec.processGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      step(::posix_spawnattr_setpgroup(&attr_, *spec.processGroup));
    }
    step(::posix_spawnattr_setflags(&attr_, flags));
    step(::posix_spawnattr_setsigdefault(&attr_, &all));
    step(::posix_spawnattr_setsigmask(&attr_, &mask));
    return rc;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool actionsOk_ = false;
  bool attrOk_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

// A command's child: stdin from inFd (or /dev/null when inFd < 0), stdout to outFd, stderr to
// errFd (or /dev/null when errFd < 0), nothing else open; process group pgroup (0: a new one led
// by the child); no signal blocked.
std::optional<pid_t> spawn(const std::string& path, std::string_view name,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int inFd, int outFd, pid_t pgroup,
                           int errFd = -1) {
  SpawnSpec spec;
  spec.fds.push_back(inFd < 0 ? SpawnSpec::Fd{STDIN_FILENO, -1, "/dev/null", O_RDONLY}
                              : SpawnSpec::Fd{STDIN_FILENO, inFd});
  spec.fds.push_back({STDOUT_FILENO, outFd});
  spec.fds.push_back(errFd < 0 ? SpawnSpec::Fd{STDERR_FILENO, -1, "/dev/null", O_WRONLY}
                               : SpawnSpec::Fd{STDERR_FILENO, errFd});
  spec.processGroup = pgroup;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto pid = spawnProgram(path, argv, env, spec);
  if (!pid) return std::nullopt;
  return *pid;
}

// A huge timeout (milliseconds::max() as "no limit") must not overflow the clock arithmetic.
Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  return Clock::now() + std::min(timeout, kLongest);
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
}

struct WaitOutcome {
  enum Kind { kExited, kDeadline, kFailed } kind;
  int value;  // wait status for kExited, errno for kFailed
};

// A started child. It is reaped exactly once; if it is still unreaped when the handle goes, the
// process group is killed and reaped (only an error path leaves it so).
class Child {
 public:
  Child(pid_t pid, pid_t pgid) : pid_(pid), pgid_(pgid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by design
    if (fd >= 0) pidfd_.reset(static_cast<int>(fd));
  }
  ~Child() {
    if (!reaped_) {
      killGroup();
      reapKilled();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void killGroup() const { ::kill(-pgid_, SIGKILL); }

  // Waits for the exit until the deadline. pidfd turns readable at exit, which lets poll()
  // honour the deadline; without pidfd (old kernels) waitpid is polled.
  WaitOutcome wait(Clock::time_point deadline) {
    while (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int ms = remainingMs(deadline);
      const int r = ::poll(&p, 1, ms);
      if (r > 0) break;
      if (r == 0 && ms == 0) return {WaitOutcome::kDeadline, 0};
      if (r < 0 && errno != EINTR) pidfd_.reset();
    }
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, pidfd_.valid() ? 0 : WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return {WaitOutcome::kExited, status};
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // ECHILD: reaped behind our back (SIGCHLD set to SIG_IGN); nothing left to wait for.
        reaped_ = true;
        return {WaitOutcome::kFailed, errno};
      }
      if (Clock::now() >= deadline) return {WaitOutcome::kDeadline, 0};
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - Clock::now()));
    }
  }

  // After SIGKILL: reap, but do not let a process stuck in the kernel hold the caller; the
  // reaper of stray children collects it when it finally goes.
  void reapKilled() {
    if (reaped_) return;
    if (wait(Clock::now() + kReapGrace).kind != WaitOutcome::kDeadline) return;
    reaped_ = true;
    reapWhenGone(pid_);
  }

 private:
  pid_t pid_;
  pid_t pgid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// The one thread that collects stray children: it looks at the listed ones a few times a second
// while any is left and sleeps otherwise. Started at the first stray; never destroyed, since it
// runs until the process ends (a static destructor must not pull its lock from under it).
class StrayReaper {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    if (!running_) {
      // No thread now: the child stays listed and the next stray tries again.
      if (auto t = startThread([this] { run(); }); t) {
        t->detach();
        running_ = true;
      } else {
        fmtPrintlnWithTime("Could not start the reaper of stopped programs: " + t.error().message);
      }
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD: reaped behind our back; nothing left to collect.
        return r == pid || (r < 0 && errno != EINTR);
      });
      if (!pids_.empty()) cv_.wait_for(lock, kStrayLook);
    }
  }

  static constexpr std::chrono::milliseconds kStrayLook{250};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

StrayReaper& strayReaper() {
  static StrayReaper* const reaper = new StrayReaper;
  return *reaper;
}

std::string signalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  std::string text = descr != nullptr ? descr : "signal " + std::to_string(sig);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "signal: " + text;
}

Status statusToResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(exitStatusError(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return fail(signalText(WTERMSIG(status)));
  return fail("exit status unknown");
}

Status waitOutcomeToResult(const WaitOutcome& w) {
  switch (w.kind) {
    case WaitOutcome::kExited:
      return statusToResult(w.value);
    case WaitOutcome::kDeadline:
      return fail(kKilled, ErrorKind::Timeout);
    case WaitOutcome::kFailed:
      break;
  }
  return sysFail("wait", "", w.value);
}

// Reads fd to its end. Stops early, with a failure, at the deadline ("signal: killed"), past
// the cap, or on a read error; the caller then kills the process group.
Status readAll(int fd, Clock::time_point deadline, std::size_t cap, std::string& out) {
  char buf[64 * 1024];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ms = remainingMs(deadline);
    const int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", "", errno);
    }
    if (r == 0) {
      if (ms == 0) return fail(kKilled, ErrorKind::Timeout);
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return sysFail("read", "", errno);
    }
    if (n == 0) return {};
    if (out.size() + static_cast<std::size_t>(n) > cap) {
      return fail("output exceeds " + std::to_string(cap) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// A pipe for a child's standard error that never holds the child up: both ends non-blocking,
// so a full pipe fails the child's write instead of waiting for a reader that comes at the end.
Result<Pipe> makeStderrPipe() {
  Result<Pipe> p = makePipe();
  if (!p) return p;
  for (const int fd : {p->read.get(), p->write.get()}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return sysFail("fcntl", "", errno);
    }
  }
  return p;
}

// The first line with something other than blanks in what is waiting in fd (non-blocking).
std::string firstLineWaiting(int fd) {
  std::string text;
  char buf[4096];
  while (text.size() < (std::size_t{64} << 10)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

std::expected<pid_t, int> spawnProgram(const std::string& path,
                                       const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env, const SpawnSpec& spec) {
  SpawnSetup setup;
  if (const int rc = setup.prepare(spec); rc != 0) return std::unexpected(rc);
  std::vector<char*> argp = pointersTo(argv);
  std::vector<char*> envp = pointersTo(env);
  pid_t pid = -1;
  if (const int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argp.data(),
                                   envp.data());
      rc != 0) {
    return std::unexpected(rc);
  }
  return pid;
}

void reapWhenGone(pid_t pid) { strayReaper().add(pid); }

// A name with "/" is used as given. Otherwise only absolute PATH entries are searched: an empty
// or relative entry means the working directory, and running whatever lies there (a planted
// ./docker) is exactly what the look-up must not do.
std::optional<std::string> lookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string_view rest = env != nullptr ? std::string_view(env) : kDefaultPath;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::string> executeCommand(std::string_view program, const std::vector<std::string>& args,
                                   const ExecOptions& opts) {
  const Clock::time_point deadline = deadlineAfter(opts.timeout);
  const std::optional<std::string> path = lookPath(program);
  if (!path) return fail(kNotStarted);
  const std::vector<std::string> env = buildEnvironment(opts);
  Result<Pipe> out = makePipe();
  if (!out) return std::unexpected(out.error());
  std::optional<Pipe> err;
  if (opts.stderrFirstLine != nullptr) {
    opts.stderrFirstLine->clear();
    Result<Pipe> made = makeStderrPipe();
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }

  const std::optional<pid_t> pid = spawn(*path, program, args, env, opts.stdinFd, out->write.get(),
                                         /*pgroup=*/0, err ? err->write.get() : -1);
  out->write.reset();  // the child holds the only write end now, so its exit gives EOF
  if (err) err->write.reset();
  if (!pid) return fail(kNotStarted);
  Child child(*pid, *pid);
  // Whatever the outcome, once the child is done: what it said is most wanted when it failed.
  struct StderrLine {
    const std::optional<Pipe>& err;
    std::string* into;
    ~StderrLine() {
      if (err) *into = firstLineWaiting(err->read.get());
    }
  } const stderrLine{err, opts.stderrFirstLine};

  std::string output;
  if (Status got = readAll(out->read.get(), deadline, opts.maxOutput, output); !got) {
    child.killGroup();
    child.reapKilled();
    return std::unexpected(got.error());
  }
  out->read.reset();
  const WaitOutcome w = child.wait(deadline);
  if (w.kind == WaitOutcome::kDeadline) {
    child.killGroup();
    child.reapKilled();
  }
  if (Status st = waitOutcomeToResult(w); !st) {
    if (opts.outputOnExitFailure != nullptr && w.kind == WaitOutcome::kExited &&
        WIFEXITED(w.value)) {
      *opts.outputOnExitFailure = std::move(output);
    }
    return std::unexpected(st.error());
  }
  return output;
}

Result<std::string> executeCommandWithPipe(std::string_view first,
                                           const std::vector<std::string>& args1,
                                           std::string_view second,
                                           const std::vector<std::string>& args2,
                                           const ExecOptions& opts) {
  const Clock::time_point deadline = deadlineAfter(opts.timeout);
  // Both look-ups first, so a missing second program never leaves a first one to clean up.
  const std::optional<std::string> path1 = lookPath(first);
  const std::optional<std::string> path2 = lookPath(second);
  if (!path1 || !path2) return fail(kNotStarted);
  const std::vector<std::string> env = buildEnvironment(opts);
  Result<Pipe> between = makePipe();
  if (!between) return std::unexpected(between.error());
  Result<Pipe> out = makePipe();
  if (!out) return std::unexpected(out.error());

  const std::optional<pid_t> pid1 =
      spawn(*path1, first, args1, env, -1, between->write.get(), /*pgroup=*/0);
  between->write.reset();
  if (!pid1) return fail(kNotStarted);
  // The first program leads the group; it is reaped last so the group id stays valid for kill.
  Child child1(*pid1, *pid1);

  const std::optional<pid_t> pid2 =
      spawn(*path2, second, args2, env, between->read.get(), out->write.get(), *pid1);
  between->read.reset();
  out->write.reset();
  if (!pid2) return fail(kNotStarted);  // child1's destructor kills and reaps it
  Child child2(*pid2, *pid1);

  std::string output;
  if (Status got = readAll(out->read.get(), deadline, opts.maxOutput, output); !got) {
    child2.killGroup();
    child2.reapKilled();
    child1.reapKilled();
    return std::unexpected(got.error());
  }
  out->read.reset();

  const WaitOutcome w2 = child2.wait(deadline);
  const WaitOutcome w1 = w2.kind == WaitOutcome::kDeadline ? w2 : child1.wait(deadline);
  if (w2.kind == WaitOutcome::kDeadline || w1.kind == WaitOutcome::kDeadline) {
    child1.killGroup();
    child2.reapKilled();
    child1.reapKilled();
    return fail(kKilled, ErrorKind::Timeout);
  }
  if (Status st = waitOutcomeToResult(w2); !st) return std::unexpected(st.error());
  return output;
}

}  // namespace corvanel
