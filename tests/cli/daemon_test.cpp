// `start -d` end to end: the daemon launched from the built binary posts to the fake service,
// rotates its log on a shortened day, holds the pid-file lock and ends on SIGTERM. This process
// becomes the daemons' subreaper so it can collect their exit status; every daemon a test starts
// is killed at its end. Also the self-update's launch, which must outlive the agent.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/console.h"
#include "fake_service/fake_service.h"
#include "service/delete_device.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using fake::Endpoint;
using fake::Reply;
using ::testing::EndsWith;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::RunResult;

std::string lastLine(const std::string& text) {
  std::string_view t = text;
  if (t.ends_with('\n')) t.remove_suffix(1);
  return std::string(t.substr(t.rfind('\n') + 1));
}

class Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void TearDown() override {
    for (const pid_t pid : started_) {
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  testing::EnvList env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"corvanel_app_env", "localRemote"},
            {"CORVANEL_DEV_HOME", home_.path().string()},
            {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()},
            {"CORVANEL_DEV_LOG_DAY_MS", std::to_string(dayMs_)}};
  }
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), CORVANEL_BINARY);
    return testing::runProgram(args, env());
  }
  void writeRegistration() const {
    testing::writeFile(configPath(),
                       "uid=u-7\npassword=secret\nnode_url=" + svc_.nodeBase() + "\n");
  }
  std::string configPath() const { return home_.file("corvanel_remote_local.conf"); }
  std::string logPath() const { return home_.file("corvanel.log"); }
  std::string pidPath() const { return home_.file("corvanel.pid"); }

  // `start -d` with args; the daemon's pid, as the pid file names it when the launcher returns.
  pid_t startDaemon(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"start", "-d"});
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const pid_t pid = static_cast<pid_t>(std::stol("0" + readFile(pidPath())));
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  // SIGTERM, then the daemon's wait status (-1 when it did not end within 10 s).
  static int terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    return ended ? status : -1;
  }
  std::vector<std::string> datedLogs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("corvanel.log.")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir home_;
  fake::FakeService svc_;
  int dayMs_ = 600;
  std::vector<pid_t> started_;
};

TEST_F(Daemon, PostsRotatesAndEndsOnSigterm) {
  writeRegistration();
  testing::writeFile(logPath() + ".20200101", "years old\n");
  const pid_t pid = startDaemon({"-r", "1"});
  ASSERT_GT(pid, 0);

  // Dated files never change once rotated; each is kept as first seen, since the fast clock
  // prunes them again after seven of its days.
  std::map<std::string, std::string> rotated;
  const auto everything = [&] {
    for (const auto& n : datedLogs()) {
      if (n != "corvanel.log.20200101" && !rotated.contains(n)) {
        rotated[n] = readFile(home_.path() / n);
      }
    }
    std::string all;
    for (const auto& [n, text] : rotated) all += text;
    return all + readFile(logPath());
  };
  ASSERT_TRUE(svc_.waitForRequests(Endpoint::Statistics, 1, 30s));
  ASSERT_TRUE(eventually([&] {
    return everything().find("HTTP status:200 - Server data sent") != std::string::npos &&
           rotated.size() >= 3;
  }));
  const std::string all = everything();
  EXPECT_THAT(all, HasSubstr("- - - - - - - - - - - - - - - \n"));
  EXPECT_THAT(all, HasSubstr("daemon started " + std::to_string(pid) + " \n"));
  EXPECT_THAT(all, HasSubstr(" Log rotation period = 1 day\n"));
  EXPECT_THAT(all, Not(HasSubstr("Unable to rotate log")));
  EXPECT_FALSE(std::filesystem::exists(logPath() + ".20200101"));  // pruned
  EXPECT_EQ(testing::fileMode(logPath()), 0640u);

  // The live file deleted under the daemon: the next rotation starts a fresh one.
  std::filesystem::remove(logPath());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(logPath()); }));

  const int status = terminate(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(lastLine(readFile(logPath())), EndsWith(" daemon terminated "));
  // The pid file keeps the old pid; the lock went with the process.
  EXPECT_EQ(readFile(pidPath()), std::to_string(pid));
  const int fd = ::open(pidPath().c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_THAT(readFile(configPath()), HasSubstr("uid=u-7\npassword=secret\n"));
}

TEST_F(Daemon, HoldsThePidFileLockAndHandsNothingDown) {
  dayMs_ = 24 * 3600 * 1000;
  writeRegistration();
  // First start: no pid file yet.
  const RunResult first = run({"start", "-d", "-r", "3"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("open " + pidPath() + ": no such file or directory"));
  EXPECT_THAT(first.err, HasSubstr("Pid file is not empty"));
  const pid_t pid = static_cast<pid_t>(std::stol(readFile(pidPath())));
  started_.push_back(pid);
  ASSERT_TRUE(
      eventually([&] { return readFile(logPath()).find("daemon started") != std::string::npos; }));

  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(readFile(proc + "/cmdline"),
            std::string("corvanel: daemon\0logRotationPeriod:3\0", 37));
  EXPECT_THAT(readFile(proc + "/environ"), HasSubstr(std::string("\0_CORVANEL_DAEMON=1\0", 20)));
  EXPECT_EQ(::getsid(pid), pid);  // its own session, no controlling terminal
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"), logPath());
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/4"), pidPath());
  // Every descriptor above standard error is close-on-exec, the locked pid file included.
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fdinfo")) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    const std::string info = readFile(e.path());
    if (info.find("flags:") == std::string::npos) continue;  // closed meanwhile
    const auto flags = std::stoul(info.substr(info.find("flags:") + 6), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << ": " << info;
  }

  // The pid file names it: a second start says so and starts nothing.
  const RunResult again = run({"start", "-d"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, "corvanel is already running with pid " + std::to_string(pid) + " ...\n");
  // The pid file's content lost: the lock still refuses a second daemon.
  testing::writeFile(pidPath(), "");
  const RunResult locked = run({"start", "-d"});
  EXPECT_EQ(locked.exitCode, 1);
  EXPECT_THAT(locked.err, EndsWith("daemon: Resource temporarily unavailable \n"));
  EXPECT_EQ(::kill(pid, 0), 0);

  const int status = terminate(pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Daemon, StartsOverAStalePidFileAndRefusesAnUnwritableLog) {
  writeRegistration();
  for (const std::string stale : {"2147483646", "garbage\n", "-5"}) {
    testing::writeFile(pidPath(), stale);
    const pid_t pid = startDaemon();
    ASSERT_GT(pid, 0) << stale;
    EXPECT_EQ(terminate(pid), 0) << stale;
  }

  const RunResult r = run({"start", "-d", "-l", "/nonexistent-corvanel-dir/x.log"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("open /nonexistent-corvanel-dir/x.log: no such file or directory"));

  // A period that does not fit the daemon's 32 bits: reported, and the daemon runs with 1 day.
  const std::string log = home_.file("other.log");
  const pid_t pid = startDaemon({"-l", log, "-r", "5000000000"});
  ASSERT_TRUE(
      eventually([&] { return readFile(log).find("period = 1 day") != std::string::npos; }));
  EXPECT_THAT(readFile(log),
              HasSubstr("Failed to set log rotation. Log rotation period is now 1 day"));
  EXPECT_THAT(readFile(configPath()), HasSubstr("log_file=" + log + "\n"));
  EXPECT_EQ(terminate(pid), 0);

  // Without "-l" the stored choice stays.
  const pid_t again = startDaemon();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(again) + "/fd/1"), log);
  EXPECT_EQ(terminate(again), 0);
}

TEST_F(Daemon, SigtermDuringAPostEndsAtOnceAndLeavesTheConfiguration) {
  writeRegistration();
  const std::string before = readFile(configPath());
  svc_.setReply(Endpoint::Statistics, Reply::hanging());
  const pid_t pid = startDaemon();
  ASSERT_TRUE(svc_.waitForRequests(Endpoint::Statistics, 1, 30s));
  const auto begun = std::chrono::steady_clock::now();
  const int status = terminate(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(lastLine(readFile(logPath())), EndsWith(" daemon terminated "));
  EXPECT_EQ(readFile(configPath()), before + "log_file=" + logPath() + "\n");
}

// As a new user runs it: the daemon branch with an empty uid and password. Its pause check and
// its sending reach the end together while the collection still runs; every run must end with
// status 1 and the credentials line last. The runs go side by side, as each waits for its first
// collection's one-second sample.
TEST_F(Daemon, EmptyCredentialsEndWithStatusOneEveryTime) {
  constexpr int kRuns = 30;
  dayMs_ = 24 * 3600 * 1000;  // no rotation: the log stays on standard error
  std::vector<std::unique_ptr<testing::TempDir>> homes;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    homes.push_back(std::make_unique<testing::TempDir>());
    testing::writeFile(homes.back()->file("corvanel_remote_local.conf"), "uid=\npassword=\n");
    testing::EnvList e = env();
    for (auto& [k, v] : e) {
      if (k == "CORVANEL_DEV_HOME") v = homes.back()->path().string();
    }
    e.emplace_back("_CORVANEL_DAEMON", "1");
    runs.emplace_back([&result = results[i], e] {
      result = testing::runProgram({CORVANEL_BINARY, "corvanel: daemon", "logRotationPeriod:1"}, e);
    });
  }
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i].exitCode, 1) << "run " << i << ":\n" << results[i].err;
    EXPECT_THAT(lastLine(results[i].err),
                EndsWith(" This server could not be found because uid or password is empty in "
                         "corvanel.conf. Consider registering this server again using \"corvanel "
                         "register\" command "))
        << "run " << i;
  }
}

// The self-update's steps run outside the agent: their own session (so a restart of the agent's
// service or process group does not reach them), no descriptor of the agent, non-interactive.
class UpdateLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = scoped_.home().path() / "bin";
    std::filesystem::create_directories(bin_);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  void fakeProgram(const std::string& name, const std::string& body) const {
    testing::writeFile(bin_ / name, "#!/bin/sh\n" + body);
    ::chmod((bin_ / name).c_str(), 0755);
  }
  std::string out(const std::string& name) const { return (bin_ / name).string(); }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  std::filesystem::path bin_;
  std::optional<testing::ScopedEnv> path_;
};

TEST_F(UpdateLaunch, OwnSessionNoInheritedDescriptorsNonInteractive) {
  fakeProgram("apt", "echo \"$* $DEBIAN_FRONTEND\" >> " + out("calls") + "\ncat /proc/$$/stat >> " +
                         out("stat") + "\nls -l /proc/$$/fd/ >> " + out("fds") + "\n");
  // A descriptor of ours without close-on-exec, as the inherited pid-file lock would be.
  const std::string held = scoped_.home().file("held-by-agent");
  testing::writeFile(held, "");
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  updateWithCommand(packageManagerTable()[2], UpdateRunner::kOwnSession);
  ::close(fd);

  EXPECT_EQ(readFile(out("calls")), "update noninteractive\ninstall -y corvanel noninteractive\n");
  EXPECT_THAT(readFile(out("fds")), Not(HasSubstr("held-by-agent")));
  const std::string stat = readFile(out("stat"));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_GT(session, 0);
  EXPECT_NE(session, ::getsid(0));
  EXPECT_THAT(::testing::PrintToString(copyCorvanelLogs()),
              HasSubstr("apt update && apt install -y corvanel ..."));
}

TEST_F(UpdateLaunch, SystemdRunStartsATransientUnitThatWaitsAndHasADeadline) {
  fakeProgram("apt", "exit 0\n");
  fakeProgram("systemd-run", "echo \"$*\" >> " + out("calls") + "\n");
  updateWithCommand(packageManagerTable()[2], UpdateRunner::kSystemdRun);
  const std::string unit =
      "--quiet --wait --collect --unit=corvanel-update --property=RuntimeMaxSec=1800 "
      "--setenv=DEBIAN_FRONTEND=noninteractive -- " +
      (bin_ / "apt").string();
  EXPECT_EQ(readFile(out("calls")), unit + " update\n" + unit + " install -y corvanel\n");

  // A failing unit stops the row, as a failing step does.
  fakeProgram("systemd-run", "exit 1\n");
  clearCorvanelLogs();
  updateWithCommand(packageManagerTable()[2], UpdateRunner::kSystemdRun);
  EXPECT_THAT(::testing::PrintToString(copyCorvanelLogs()),
              HasSubstr("failed to update corvanel:  exit status 1"));
}

}  // namespace
}  // namespace corvanel
