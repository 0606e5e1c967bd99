// `status` end to end: a daemon with one working and one failing integration writes its status
// file, `status` and `status --json` show it, and after the daemon ends the data stays with its
// age. Bad status files (missing, cut, older, not root's, writable by others) give one line and
// exit status 1. This process becomes the daemons' subreaper so it can collect them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent_status.h"
#include "base/fd.h"
#include "fake_service/fake_service.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using fake::Endpoint;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::readFile;
using testing::RunResult;

// A loopback port with nothing listening on it.
std::uint16_t closedPort() {
  fake::FakeService probe;
  return probe.port();
}

class Status : public ::testing::Test {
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
    return {
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},   {"TZ", "UTC"},
        {"corvanel_app_env", "localRemote"},         {"CORVANEL_DEV_HOME", home_.path().string()},
        {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}, {"CORVANEL_DEV_SECOND_MS", "100"}};
  }
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), CORVANEL_BINARY);
    return testing::runProgram(args, env());
  }
  std::string statusPath() const { return home_.file("run/status.json"); }
  std::string pidPath() const { return home_.file("corvanel.pid"); }
  void writeStatus(const AgentStatus& s, mode_t mode = 0600) const {
    std::filesystem::create_directories(home_.path() / "run");
    testing::writeFile(statusPath(), encodeAgentStatus(s));
    ::chmod(statusPath().c_str(), mode);
  }
  static AgentStatus someStatus(std::int64_t pid) {
    AgentStatus s;
    s.pid = pid;
    s.processStart = 1;
    s.started = s.written = 1'700'000'000;
    s.integrations = {{"Netstat", "ok", "", 4}};
    return s;
  }

  testing::TempDir home_;
  fake::FakeService svc_;
  std::vector<pid_t> started_;
};

TEST_F(Status, ShowsARunningAgentAndKeepsItsLastDataAfterItStops) {
  testing::writeFile(home_.file("corvanel_remote_local.conf"),
                     "uid=u-7\npassword=uid-secret\nnode_url=" + svc_.nodeBase() + "\n");
  std::filesystem::create_directories(home_.path() / "integrations");
  testing::writeFile(home_.file("integrations/netstat_integration.conf"), "enabled=true\n");
  testing::writeFile(
      home_.file("integrations/nginx_integration.conf"),
      "uri=http://watcher:nginx-secret@127.0.0.1:" + std::to_string(closedPort()) + "/status\n");

  const RunResult launched = run({"start", "-d"});
  ASSERT_EQ(launched.exitCode, 0) << launched.err;
  const pid_t pid = static_cast<pid_t>(std::stol("0" + readFile(pidPath())));
  ASSERT_GT(pid, 0);
  started_.push_back(pid);

  // A pass and then a post of it, both recorded.
  nlohmann::json doc;
  ASSERT_TRUE(eventually(
      [&] {
        const RunResult r = run({"status", "--json"});
        if (r.exitCode != 0) return false;
        doc = nlohmann::json::parse(r.out);
        return !doc["status"]["last_pass"].is_null() && !doc["status"]["last_post"].is_null() &&
               doc["status"]["integrations"].size() == 2;
      },
      60s, 50ms))
      << doc.dump();
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["pid"], pid);
  const auto& st = doc["status"];
  EXPECT_EQ(st["format"], kStatusFormatVersion);
  EXPECT_EQ(st["mode"], "daemon");
  EXPECT_EQ(st["integrations"][0]["name"], "Netstat");
  EXPECT_EQ(st["integrations"][0]["result"], "ok");
  EXPECT_EQ(st["integrations"][1]["name"], "Nginx");
  EXPECT_EQ(st["integrations"][1]["result"], "skipped");
  EXPECT_THAT(st["integrations"][1]["reason"].get<std::string>(), HasSubstr("quick test failed"));
  EXPECT_EQ(st["last_post"]["status"], "200 OK");
  EXPECT_GT(st["last_post"]["bytes"].get<std::int64_t>(), 1000);
  EXPECT_GE(st["last_post"]["next"].get<std::int64_t>(), st["last_post"]["at"].get<std::int64_t>());
  EXPECT_GT(st["rss_kib"].get<std::int64_t>(), 0);

  struct stat fileStat {};
  ASSERT_EQ(::stat(statusPath().c_str(), &fileStat), 0);
  EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
  EXPECT_EQ(fileStat.st_uid, ::geteuid());
  const std::string file = readFile(statusPath());
  EXPECT_THAT(file, Not(HasSubstr("secret")));

  const RunResult human = run({"status"});
  ASSERT_EQ(human.exitCode, 0) << human.err;
  EXPECT_THAT(human.out,
              HasSubstr("agent         running, pid " + std::to_string(pid) + ", daemon, since "));
  EXPECT_THAT(human.out, HasSubstr("integrations  Netstat  ok ("));
  EXPECT_THAT(human.out, HasSubstr("              Nginx    skipped: quick test failed"));
  EXPECT_THAT(human.out, HasSubstr(", 200 OK, "));
  EXPECT_THAT(human.out, MatchesRegex("(.|\n)*next post     [-0-9]+ [:0-9]+ \\((in [0-9]+|[0-9]+ s "
                                      "ago)(.|\n)*"));
  EXPECT_THAT(human.out, Not(HasSubstr("secret")));
  std::cout << human.out;  // kept in the test log: what an operator sees

  // A status file of some other process: the daemon's lock on the pid file still shows it runs.
  // The daemon rewrites its file after every pass and post, so the planted one may be replaced
  // before `status` reads it; planting again until one reading sees it.
  const std::string earlierRun = "agent         running, pid " + std::to_string(pid) +
                                 " (status below is from an earlier run)\n";
  RunResult locked;
  EXPECT_TRUE(eventually(
      [&] {
        writeStatus(someStatus(1));
        locked = run({"status"});
        return locked.out.find(earlierRun) != std::string::npos;
      },
      30s, 200ms))
      << locked.out;

  ::kill(pid, SIGTERM);
  int waitStatus = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &waitStatus, WNOHANG) == pid; }, 10s));
  const RunResult after = run({"status"});
  EXPECT_EQ(after.exitCode, 0);
  EXPECT_THAT(after.out, HasSubstr("agent         not running: the pid file names " +
                                   std::to_string(pid) + ", which is not running\n"));
  EXPECT_THAT(after.out, HasSubstr("next post     none (agent not running)\n"));
  EXPECT_THAT(after.out, HasSubstr("integrations  Netstat  ok ("));
  EXPECT_EQ(svc_.countTo(Endpoint::Statistics) > 0, true);
}

// `status` asks the lock itself by holding a shared lock for an instant; a `start -d` that meets
// it waits that instant out rather than failing as if a daemon ran.
TEST_F(Status, StartBesideAProbeHoldingTheLockForAMoment) {
  testing::writeFile(home_.file("corvanel_remote_local.conf"),
                     "uid=u-7\npassword=uid-secret\nnode_url=" + svc_.nodeBase() + "\n");
  testing::writeFile(pidPath(), "");
  UniqueFd probe(::open(pidPath().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(probe.get(), LOCK_SH | LOCK_NB), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    probe.reset();
  });
  const RunResult launched = run({"start", "-d"});
  release.join();
  ASSERT_EQ(launched.exitCode, 0) << launched.err;
  const pid_t pid = static_cast<pid_t>(std::stol("0" + readFile(pidPath())));
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  const std::string running = "agent         running, pid " + std::to_string(pid);
  EXPECT_TRUE(eventually([&] { return run({"status"}).out.find(running) != std::string::npos; },
                         60s, 50ms));
}

TEST_F(Status, TellsAStalePidFromTheAgent) {
  // A pid that is certainly not running: a child that has been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  struct Case {
    const char* name;
    std::optional<std::string> pidFile;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no pid file", std::nullopt, "not running: no pid file"},
      {"stale pid", std::to_string(gone),
       "not running: the pid file names " + std::to_string(gone) + ", which is not running"},
      // A live process that did not write the status file (its pid was reused).
      {"other process", std::to_string(::getpid()),
       "not running: the pid file names " + std::to_string(::getpid()) +
           ", which is another process"},
  };
  writeStatus(someStatus(gone));
  for (const auto& c : cases) {
    std::filesystem::remove(pidPath());
    if (c.pidFile) testing::writeFile(pidPath(), *c.pidFile);
    const RunResult r = run({"status"});
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.says)) << c.name;
    EXPECT_THAT(r.out, HasSubstr("next post     none (agent not running)")) << c.name;
  }
}

TEST_F(Status, RefusesBadStatusFilesInOneLine) {
  const std::string good = encodeAgentStatus(someStatus(1));
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string says;
  };
  const auto place = [&](std::string text, mode_t mode) {
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::remove(statusPath());
    testing::writeFile(statusPath(), text);
    ::chmod(statusPath().c_str(), mode);
  };
  const std::vector<Case> cases = {
      {"missing", [&] { std::filesystem::remove(statusPath()); }, "no status file at "},
      {"truncated", [&] { place(good.substr(0, good.size() / 2), 0600); }, "truncated or damaged"},
      {"older",
       [&] {
         std::string old = good;
         old.replace(old.find("\"format\":1"), 10, "\"format\":0");
         place(old, 0600);
       },
       "from an older agent (format 0, expected 1)"},
      {"group writable", [&] { place(good, 0620); }, "writable by group or others (mode 0620)"},
      {"world writable", [&] { place(good, 0602); }, "writable by group or others (mode 0602)"},
      {"symbolic link",
       [&] {
         place(good, 0600);
         std::filesystem::rename(statusPath(), statusPath() + ".real");
         std::filesystem::create_symlink(statusPath() + ".real", statusPath());
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    c.prepare();
    for (const char* json : {"", "--json"}) {
      std::vector<std::string> args{"status"};
      if (*json != '\0') args.push_back(json);
      const RunResult r = run(args);
      EXPECT_EQ(r.exitCode, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_THAT(r.err, HasSubstr(c.says)) << c.name;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    }
    std::filesystem::remove(statusPath() + ".real");
  }

  // Owned by another user: only root can arrange that.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  place(good, 0600);
  ASSERT_EQ(::chown(statusPath().c_str(), 65534, 65534), 0);
  const RunResult r = run({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("is not owned by root (owner uid 65534)"));
}

}  // namespace
}  // namespace corvanel
