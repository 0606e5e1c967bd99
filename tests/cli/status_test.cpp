// `status` end to end: a daemon with one working and one failing integration writes its status
// file, `status` and `status --json` show it, and after the daemon ends the data stays with its
// age. Bad status files (missing, cut, older, not root's, writable by others) give one line and
// exit status 1. This process becomes the daemons' subreaper so it can collect them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent_status.h"
#include "base/fd.h"
#include "base/settings.h"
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
  EXPECT_EQ(st["integrations"][1]["result"], "failed");
  // The quick test's own words, not just that it failed.
  EXPECT_THAT(st["integrations"][1]["reason"].get<std::string>(),
              MatchesRegex("quick test failed: .+"));
  EXPECT_EQ(st["version"], std::string(kAgentVersion));
  EXPECT_EQ(st["config_file"], home_.file("corvanel_remote_local.conf"));
  EXPECT_THAT(st["log_file"].get<std::string>(), HasSubstr(home_.path().string()));
  EXPECT_EQ(st["endpoint"], svc_.nodeBase());
  EXPECT_GE(st["posts_sent"].get<std::int64_t>(), 1);
  EXPECT_EQ(st["posts_failed"], 0);
  EXPECT_EQ(doc["status_file"], statusPath());
  ASSERT_TRUE(st["pause"].is_object()) << st.dump();  // the loop checks the pause first
  EXPECT_EQ(st["pause"]["paused"], false);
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
  EXPECT_THAT(human.out, HasSubstr("              Nginx    failed: quick test failed: "));
  EXPECT_THAT(human.out, HasSubstr("status file   " + statusPath() + ", written "));
  EXPECT_THAT(human.out, HasSubstr("service       " + svc_.nodeBase() + "\n"));
  EXPECT_THAT(human.out, HasSubstr("last error    none since start\n"));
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
  EXPECT_EQ(after.exitCode, 3);  // not running, as init scripts expect
  EXPECT_THAT(after.out, HasSubstr("agent         not running: the pid file names " +
                                   std::to_string(pid) + ", which is not running\n"));
  EXPECT_THAT(after.out, HasSubstr("next post     none (agent not running)\n"));
  EXPECT_THAT(after.out, HasSubstr("integrations  Netstat  ok ("));
  EXPECT_EQ(svc_.countTo(Endpoint::Statistics) > 0, true);
}

// Two pages: a stub status page whose counters grow, and a page answering 200 with something else.
class Pages {
 public:
  Pages() {
    server_.Get("/nginx_status", [this](const httplib::Request&, httplib::Response& res) {
      const int n = 100 + 10 * ++requests_;
      res.set_content("Active connections: 2 \nserver accepts handled requests\n " +
                          std::to_string(n) + " " + std::to_string(n) + " " +
                          std::to_string(2 * n) + " \nReading: 0 Writing: 1 Waiting: 1 \n",
                      "text/plain");
    });
    server_.Get("/nginx_statuz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello\n", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~Pages() {
    server_.stop();
    thread_.join();
  }
  std::string uri(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

// The first pass after setup only stores the baseline: "warming up", then "ok". A page that
// answers 200 with some other page never shows "ok", though nothing is reported for it.
TEST_F(Status, TellsWarmingUpFromFailing) {
  Pages pages;
  testing::writeFile(home_.file("corvanel_remote_local.conf"),
                     "uid=u-7\npassword=uid-secret\nnode_url=" + svc_.nodeBase() + "\n");
  std::filesystem::create_directories(home_.path() / "integrations");
  const auto nginxWith = [&](std::string_view path) {
    testing::writeFile(home_.file("integrations/nginx_integration.conf"),
                       "uri=" + pages.uri(path) + "\n");
  };
  const auto startDaemon = [&] {
    const RunResult launched = run({"start", "-d"});
    EXPECT_EQ(launched.exitCode, 0) << launched.err;
    const pid_t pid = static_cast<pid_t>(std::stol("0" + readFile(pidPath())));
    started_.push_back(pid);
    return pid;
  };
  // Each pass's Nginx result, in order, until `until` says enough.
  const auto nginxResults = [&](std::function<bool(const std::vector<nlohmann::json>&)> until) {
    std::vector<nlohmann::json> seen;
    std::int64_t lastPass = 0;
    EXPECT_TRUE(eventually(
        [&] {
          const RunResult r = run({"status", "--json"});
          const auto doc = nlohmann::json::parse(r.out, nullptr, false);
          if (r.exitCode != 0 || !doc.is_object() || doc["status"]["last_pass"].is_null()) {
            return false;
          }
          const std::int64_t started = doc["status"]["last_pass"]["started"];
          if (started != lastPass && doc["status"]["integrations"].size() == 1) {
            lastPass = started;
            seen.push_back(doc["status"]["integrations"][0]);
          }
          return until(seen);
        },
        60s, 20ms));
    return seen;
  };

  nginxWith("/nginx_status");
  pid_t pid = startDaemon();
  auto seen = nginxResults([](const auto& s) { return !s.empty() && s.back()["result"] == "ok"; });
  ASSERT_FALSE(seen.empty());
  // start empties the storage: its first pass finds no baseline, the next one stores it, and
  // only then are there rates. A poll may miss a pass, so only the order is held to.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front()["result"], "warming up") << seen.front().dump();
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["result"], "warming up") << seen[i].dump();
    EXPECT_THAT(seen[i]["reason"].get<std::string>(),
                ::testing::AnyOf("first pass since start: no baseline yet",
                                 "Skipping nginx sequence to prevent false incidents"));
  }
  const RunResult human = run({"status"});
  EXPECT_THAT(human.out, HasSubstr("integrations  Nginx  ok ("));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 10s));

  nginxWith("/nginx_statuz");
  pid = startDaemon();
  seen = nginxResults([](const auto& s) { return s.size() >= 3; });
  for (const auto& i : seen) EXPECT_NE(i["result"], "ok") << i.dump();
  EXPECT_EQ(seen.back()["result"], "failed");
  // The collector says what the page was.
  EXPECT_EQ(seen.back()["reason"],
            "answered 200, but the page is not a stub status page: 6 bytes of text/plain");
  std::cout << run({"status"}).out;  // kept in the test log: what an operator sees
}

// What could be monitored here: software with an integration that is found on this host but not
// set up is listed with what to add on its side and its menu choice; a set-up one is not.
TEST_F(Status, ListsSoftwareFoundHereButNotSetUp) {
  // Clients on the search path (Redis not set up, Supervisor set up) and a running "haproxy".
  const std::filesystem::path bin = home_.path() / "bin";
  std::filesystem::create_directories(bin);
  testing::writeScript(bin / "redis-cli", "exit 0");
  testing::writeScript(bin / "supervisorctl", "exit 0");
  std::filesystem::copy_file("/bin/sleep", bin / "haproxy");
  const pid_t haproxy = ::fork();
  if (haproxy == 0) {
    ::execl((bin / "haproxy").c_str(), "haproxy", "120", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(haproxy, 0);
  started_.push_back(haproxy);
  const std::string cmdline = "/proc/" + std::to_string(haproxy) + "/cmdline";
  ASSERT_TRUE(eventually([&] { return readFile(cmdline).starts_with("haproxy"); }, 10s));
  std::filesystem::create_directories(home_.path() / "integrations");
  testing::writeFile(home_.file("integrations/supervisor_integration.conf"), "enabled=true\n");
  writeStatus(someStatus(1));

  testing::EnvList withBin = env();
  for (auto& [name, value] : withBin) {
    if (name == "PATH") value = bin.string() + ":" + value;
  }
  const RunResult human = testing::runProgram({CORVANEL_BINARY, "status"}, withBin);
  EXPECT_THAT(human.out, HasSubstr("\nnot set up    found on this host ('corvanel integrate', "
                                   "then the choice):\n"));
  EXPECT_THAT(human.out, HasSubstr("\n              Redis (choice 6): redis-cli is installed\n"
                                   "                Nothing to change on the server"));
  EXPECT_THAT(human.out, HasSubstr("\n              HAProxy (choice 11): haproxy is running\n"));
  EXPECT_THAT(human.out, HasSubstr("\n                    frontend stats\n"));
  EXPECT_THAT(human.out, Not(HasSubstr("Supervisor (choice")));
  std::cout << human.out;  // kept in the test log: what an operator sees

  const RunResult j = testing::runProgram({CORVANEL_BINARY, "status", "--json"}, withBin);
  const auto doc = nlohmann::json::parse(j.out);
  std::map<std::string, nlohmann::json> listed;
  for (const auto& n : doc["not_set_up"]) listed[n["name"]] = n;
  ASSERT_TRUE(listed.contains("Redis")) << j.out;
  EXPECT_EQ(listed["Redis"]["choice"], 6);
  EXPECT_EQ(listed["Redis"]["found"], "redis-cli is installed");
  EXPECT_EQ(listed["Redis"]["config_file"], "redis_integration.conf");
  EXPECT_THAT(listed["Redis"]["hint"].get<std::string>(), HasSubstr("requirepass"));
  ASSERT_TRUE(listed.contains("HAProxy")) << j.out;
  EXPECT_THAT(listed["HAProxy"]["hint"].get<std::string>(), HasSubstr("\n    frontend stats\n"));
  EXPECT_FALSE(listed.contains("Supervisor")) << j.out;
  EXPECT_FALSE(doc["status"].is_null());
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
    EXPECT_EQ(r.exitCode, 3) << c.name << r.err;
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
         old.replace(old.find("\"format\":2"), 10, "\"format\":1");
         place(old, 0600);
       },
       "from an older agent (format 1, expected 2)"},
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
    // Nothing runs here: "not running" (3) whatever the file is.
    const RunResult r = run({"status"});
    EXPECT_EQ(r.exitCode, 3) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    // For machines: the same line as a JSON error object on standard output.
    const RunResult j = run({"status", "--json"});
    EXPECT_EQ(j.exitCode, 3) << c.name;
    const auto doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << c.name << ": " << j.out;
    EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr(c.says)) << c.name;
    EXPECT_EQ(doc["running"], false) << c.name;
    EXPECT_EQ(doc["status_file"], statusPath()) << c.name;
    EXPECT_THAT(j.err, HasSubstr(c.says)) << c.name;
    std::filesystem::remove(statusPath() + ".real");
  }
  // A running agent whose file cannot be used: a failure to tell (1), not "not running".
  {
    testing::writeFile(pidPath(), std::to_string(::getpid()));
    UniqueFd lock(::open(pidPath().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    place(good.substr(0, 10), 0600);
    const RunResult j = run({"status", "-j"});
    EXPECT_EQ(j.exitCode, 1);
    const auto doc = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << j.out;
    EXPECT_EQ(doc["running"], true);
    EXPECT_THAT(doc["error"].get<std::string>(), HasSubstr("truncated or damaged"));
    std::filesystem::remove(pidPath());
  }

  // Owned by another user: only root can arrange that.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  place(good, 0600);
  ASSERT_EQ(::chown(statusPath().c_str(), 65534, 65534), 0);
  const RunResult r = run({"status"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_THAT(r.err, HasSubstr("is not owned by root (owner uid 65534)"));
}

}  // namespace
}  // namespace corvanel
