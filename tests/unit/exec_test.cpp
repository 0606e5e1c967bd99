// executeCommand and executeCommandWithPipe against real programs (sh, printf, sleep, cat, ...),
// the posix_spawn wrapper under them, and the reaper of killed children that have not gone yet.
#include "base/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// Generous bound for "returned promptly": far above a kill-and-reap, far below the 30 s sleeps.
constexpr auto kPrompt = 10s;

ExecOptions withTimeout(std::chrono::milliseconds t) {
  ExecOptions o;
  o.timeout = t;
  return o;
}

std::string errorOf(const Result<std::string>& r) {
  return r ? "(no failure; output \"" + *r + "\")" : r.error().message;
}
using testing::ScopedEnv;

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

void writeScript(const std::string& path, const std::string& body) {
  testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

TEST(ExecCommand, ReturnsStdoutBytesUnchanged) {
  Result<std::string> r = executeCommand("printf", {"a\\000b\\nlast"});
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(*r, std::string("a\0b\nlast", 8));

  // No output at all, under a timeout meaning "no limit".
  Result<std::string> empty =
      executeCommand("true", {}, withTimeout(std::chrono::milliseconds::max()));
  ASSERT_TRUE(empty) << errorOf(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ExecCommand, ArgumentsReachTheProgramUninterpreted) {
  Result<std::string> r =
      executeCommand("printf", {"%s\\n", "update", "&&", "install", "$HOME", "a b", "", "*"});
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(*r, "update\n&&\ninstall\n$HOME\na b\n\n*\n");
}

// Each failure text with its kind, and the exit status the kind carries.
TEST(ExecCommand, FailureTexts) {
  struct Case {
    std::string program;
    Args args;
    std::string error;
    ErrorKind kind;
    int status;
  };
  constexpr ErrorKind kExit = ErrorKind::ExitStatus;
  constexpr ErrorKind kOther = ErrorKind::Other;
  const Case cases[] = {
      {"false", {}, "exit status 1", kExit, 1},
      // Printed output is dropped when the exit status is not 0.
      {"sh", {"-c", "echo out; exit 1"}, "exit status 1", kExit, 1},
      {"sh", {"-c", "exit 42"}, "exit status 42", kExit, 42},
      {"sh", {"-c", "exit 255"}, "exit status 255", kExit, 255},
      {"sh", {"-c", "echo out; kill -TERM $$"}, "signal: terminated", kOther, 0},
      // Killed, but not by our deadline.
      {"sh", {"-c", "kill -KILL $$"}, "signal: killed", kOther, 0},
      {"corvanel-no-such-program", {}, "exec: not started", kOther, 0},
      {"/nonexistent/dir/prog", {}, "exec: not started", kOther, 0},
      {"/dev/null", {}, "exec: not started", kOther, 0},  // exists, not executable
      {"", {}, "exec: not started", kOther, 0},
  };
  for (const Case& c : cases) {
    Result<std::string> r = executeCommand(c.program, c.args);
    const std::string what = c.program + " " + (c.args.empty() ? "" : c.args.back());
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().message, c.error) << what;
    EXPECT_EQ(r.error().kind, c.kind) << what;
    EXPECT_EQ(r.error().exitStatus, c.status) << what;
  }
}

TEST(ExecCommand, OutputOfANonZeroExitOnRequest) {
  std::string kept = "untouched";
  ExecOptions opts;
  opts.outputOnExitFailure = &kept;
  EXPECT_EQ(errorOf(executeCommand("sh", {"-c", "echo partial; exit 4"}, opts)), "exit status 4");
  EXPECT_EQ(kept, "partial\n");
  // Only for a program that ran to its end: a signal leaves it alone.
  kept = "untouched";
  EXPECT_EQ(errorOf(executeCommand("sh", {"-c", "echo x; kill -TERM $$"}, opts)),
            "signal: terminated");
  EXPECT_EQ(kept, "untouched");
}

TEST(ExecCommand, DeadlineKillsChild) {
  const auto start = Clock::now();
  Result<std::string> r = executeCommand("sleep", {"30"}, withTimeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signal: killed");
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(ExecCommand, DeadlineKillsWholeProcessGroup) {
  testing::TempDir dir;
  const std::string pidFile = dir.file("pid");
  // The background sleep keeps stdout open: without the group kill the call would wait for it.
  const auto start = Clock::now();
  Result<std::string> r = executeCommand("sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; wait"},
                                         withTimeout(500ms));
  EXPECT_EQ(errorOf(r), "signal: killed");
  EXPECT_LT(Clock::now() - start, kPrompt);

  const std::string pid = testing::readFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // The orphaned grandchild is re-parented and reaped by someone else; until then it may show
  // as a zombie, which is dead too.
  const std::string stat = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string text = testing::readFile(stat);
    const std::size_t close = text.rfind(')');
    gone = text.empty() || (close != std::string::npos && text.compare(close, 4, ") Z ") == 0);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "grandchild still running: " << testing::readFile(stat);
}

TEST(ExecCommand, StdinIsDevNullAndStderrDiscarded) {
  Result<std::string> cat = executeCommand("cat", {}, withTimeout(10s));
  ASSERT_TRUE(cat) << errorOf(cat);
  EXPECT_EQ(*cat, "");

  Result<std::string> fds =
      executeCommand("sh", {"-c", "echo err >&2; readlink /proc/self/fd/0 /proc/self/fd/2"});
  ASSERT_TRUE(fds) << errorOf(fds);
  EXPECT_EQ(*fds, "/dev/null\n/dev/null\n");
}

TEST(ExecCommand, ChildInheritsNoOtherDescriptor) {
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // ls itself opens the listing at the lowest free number, which must be 3.
  Result<std::string> r = executeCommand("ls", {"-1", "/proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(*r, "0\n1\n2\n3\n");
}

TEST(ExecCommand, ChildGetsDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  struct sigaction oldHup {};
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGHUP, &ignore, &oldHup);
  sigset_t block;
  sigset_t oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  Result<std::string> r = executeCommand("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_TRUE(r->starts_with("SigBlk:\t0000000000000000\n")) << *r;
  const std::size_t ign = r->find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << *r;
  // glibc's posix_spawn leaves its two internal signals (32, 33) ignored; glibc re-installs
  // its handlers for them at start-up. Every other signal must be at its default.
  const std::uint64_t ignored = std::stoull(r->substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32)), 0u) << *r;
}

TEST(ExecCommand, EnvironmentInheritedPlusExtra) {
  ScopedEnv inherited("CORVANEL_TEST_INHERITED", "yes");
  ScopedEnv replaced("CORVANEL_TEST_REPLACED", "old");
  ExecOptions opts;
  opts.extraEnv = {{"CORVANEL_TEST_SECRET", "s3cr=t"}, {"CORVANEL_TEST_REPLACED", "new"}};
  Result<std::string> r = executeCommand("sh",
                                         {"-c",
                                          "printf '%s|%s|%s|' \"$CORVANEL_TEST_INHERITED\" "
                                          "\"$CORVANEL_TEST_SECRET\" \"$CORVANEL_TEST_REPLACED\"; "
                                          "env | grep -c '^CORVANEL_TEST_REPLACED='"},
                                         opts);
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(*r, "yes|s3cr=t|new|1\n");
}

TEST(ExecCommand, OutputCap) {
  ExecOptions opts;
  opts.maxOutput = 1000;
  Result<std::string> atCap = executeCommand("head", {"-c", "1000", "/dev/zero"}, opts);
  ASSERT_TRUE(atCap) << errorOf(atCap);
  EXPECT_EQ(atCap->size(), 1000u);

  EXPECT_EQ(errorOf(executeCommand("head", {"-c", "1001", "/dev/zero"}, opts)),
            "output exceeds 1000 bytes");

  // A program that never stops writing is killed, not waited for.
  opts.timeout = 60s;
  const auto start = Clock::now();
  EXPECT_EQ(errorOf(executeCommand("yes", {}, opts)), "output exceeds 1000 bytes");
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(ExecCommand, PathLookupIgnoresRelativeEntries) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "bin");
  // Planted in the working directory and in a directory reachable only relatively.
  writeScript(dir.file("printf"), "echo planted");
  writeScript(dir.file("bin/printf"), "echo planted");
  writeScript(dir.file("corvanel-planted"), "echo planted");
  ScopedCwd cwd(dir.path());

  {
    ScopedEnv path("PATH", ":.:bin::/usr/bin:/bin");
    Result<std::string> r = executeCommand("printf", {"real"});
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(*r, "real");
    EXPECT_EQ(errorOf(executeCommand("corvanel-planted", {})), "exec: not started");
  }
  {
    // An absolute entry is searched in order, before /usr/bin.
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    Result<std::string> r = executeCommand("printf", {"real"});
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(*r, "planted\n");
  }
  {
    // A name with "/" is a path and is used as given.
    ScopedEnv path("PATH", "/usr/bin:/bin");
    Result<std::string> r = executeCommand("./corvanel-planted", {});
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(*r, "planted\n");
  }
}

TEST(ExecCommandWithPipe, ConnectsFirstToSecond) {
  Result<std::string> r = executeCommandWithPipe("printf", {"b\\nc\\na\\n"}, "sort", {});
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_EQ(*r, "a\nb\nc\n");
}

TEST(ExecCommandWithPipe, FirstExitStatusIgnored) {
  Result<std::string> failing =
      executeCommandWithPipe("sh", {"-c", "echo partial; exit 3"}, "cat", {});
  ASSERT_TRUE(failing) << errorOf(failing);
  EXPECT_EQ(*failing, "partial\n");

  // yes dies of SIGPIPE once head is done; that must neither hang nor fail the call.
  Result<std::string> piped = executeCommandWithPipe("yes", {}, "head", {"-n", "2"});
  ASSERT_TRUE(piped) << errorOf(piped);
  EXPECT_EQ(*piped, "y\ny\n");
}

TEST(ExecCommandWithPipe, FailureTexts) {
  struct Case {
    std::string first;
    Args args1;
    std::string second;
    Args args2;
    std::string error;
  };
  const Case cases[] = {
      {"printf", {"x"}, "false", {}, "exit status 1"},
      {"printf", {"x"}, "sh", {"-c", "cat; exit 2"}, "exit status 2"},
      {"printf", {"x"}, "sh", {"-c", "kill -TERM $$"}, "signal: terminated"},
      {"corvanel-no-such-program", {}, "cat", {}, "exec: not started"},
      {"printf", {"x"}, "corvanel-no-such-program", {}, "exec: not started"},
      // The first is running when the second fails to start; it must not be left behind.
      {"sleep", {"30"}, "/dev/null", {}, "exec: not started"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    Result<std::string> r = executeCommandWithPipe(c.first, c.args1, c.second, c.args2);
    EXPECT_EQ(errorOf(r), c.error) << c.first << " | " << c.second;
    EXPECT_LT(Clock::now() - start, kPrompt) << c.first << " | " << c.second;
  }
}

TEST(ExecCommandWithPipe, DeadlineKillsBoth) {
  // Second blocked on the first; then first still running after the second finished.
  const std::pair<std::string, std::string> pipes[] = {{"sleep", "cat"}, {"sleep", "true"}};
  for (const auto& [first, second] : pipes) {
    const auto start = Clock::now();
    Result<std::string> r = executeCommandWithPipe(first, {"30"}, second, {}, withTimeout(300ms));
    EXPECT_EQ(errorOf(r), "signal: killed") << first << " | " << second;
    EXPECT_EQ(r ? ErrorKind::Other : r.error().kind, ErrorKind::Timeout)
        << first << " | " << second;
    EXPECT_LT(Clock::now() - start, kPrompt) << first << " | " << second;
  }
}

// The daemon's kind of start: own session, a working directory, a blocked signal, a descriptor
// handed down at a chosen number and every one above it closed. Failures as errno values.
TEST(SpawnProgram, AppliesItsSpec) {
  // Runs argv with spec plus standard output on a pipe; what it printed.
  const auto output = [](SpawnSpec spec, const std::vector<std::string>& argv) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    spec.fds.insert(spec.fds.begin(), {STDOUT_FILENO, fds[1]});
    const auto pid = spawnProgram(argv[0], argv, {"PATH=/usr/bin:/bin"}, spec);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!pid) return "failed: " + errnoText(pid.error());
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return out;
  };
  testing::TempDir dir;
  SpawnSpec spec;
  spec.workDir = dir.path().string();
  spec.newSession = true;
  spec.blockedSignals = {SIGTERM};
  const std::string out = output(
      spec, {"/bin/sh", "-c",
             "echo $(pwd) $$ $(cut -d' ' -f6 /proc/$$/stat) $(grep SigBlk /proc/$$/status)"});
  // The session is its own; SIGTERM (15) is bit 14 of the mask.
  const std::string pid =
      out.substr(out.find(' ') + 1, out.find(' ', out.find(' ') + 1) - out.find(' ') - 1);
  EXPECT_EQ(out, dir.path().string() + " " + pid + " " + pid + " SigBlk: 0000000000004000\n");

  // Descriptor 3 handed down, 4 and up closed; ls opens its listing at the lowest free number.
  const int held = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  SpawnSpec fdSpec;
  fdSpec.fds = {{3, held}};
  fdSpec.closeFrom = 4;
  EXPECT_EQ(output(fdSpec, {"/bin/ls", "-1", "/proc/self/fd"}), "0\n1\n2\n3\n4\n");
  ::close(held);

  EXPECT_EQ(output(SpawnSpec{}, {"/nonexistent/corvanel-prog"}),
            "failed: no such file or directory");
}

// Killed children that take their time to go are collected by one thread, however many there
// are, and none is left a zombie.
TEST(ReapWhenGone, OneThreadCollectsEveryStray) {
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = threads();
  std::vector<pid_t> strays;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::usleep(static_cast<useconds_t>(100'000 + 50'000 * i));
      ::_exit(0);
    }
    strays.push_back(pid);
    reapWhenGone(pid);
  }
  EXPECT_LE(threads(), before + 1);
  // A zombie still answers kill(pid, 0); a collected child does not, and waitpid finds nothing.
  const auto deadline = Clock::now() + kPrompt;
  for (const pid_t pid : strays) {
    while (::kill(pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(pid, 0), 0) << pid;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
  }
  EXPECT_LE(threads(), before + 1);
}

}  // namespace
}  // namespace corvanel
