// The files the agent trusts and writes, end to end with the built binary: configuration files of
// another user, writable by others, links, FIFOs and runaway sizes are refused with one line;
// `start` survives a configuration it cannot rewrite; the pid and log files are never opened
// through a link; the daily self-update limit holds across processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

constexpr uid_t kNobody = 65534;

class TrustedFiles : public ::testing::Test {
 protected:
  testing::EnvList env(const std::string& path = "/usr/bin:/bin") const {
    return {{"PATH", path},
            {"corvanel_app_env", "localRemote"},
            {"CORVANEL_DEV_HOME", home_.path().string()},
            {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}};
  }
  // Every run is bounded: a read that never ends shows as status 124, not as a stuck test.
  RunResult run(std::vector<std::string> args, const std::string& seconds = "20",
                const std::string& path = "/usr/bin:/bin") const {
    args.insert(args.begin(), {"/usr/bin/timeout", seconds, CORVANEL_BINARY});
    return testing::runProgram(args, env(path));
  }
  std::string configPath() const { return home_.file("corvanel_remote_local.conf"); }
  std::string integration(const std::string& name) const {
    return home_.file("integrations/" + name);
  }
  void writeRegistration(const std::string& extra = "") const {
    testing::writeFile(configPath(),
                       "uid=u-7\npassword=secret\nnode_url=" + svc_.nodeBase() + "\n" + extra);
    ::chmod(configPath().c_str(), 0600);
  }
  // A daemon that a refused start must not have launched; killed if a faulty build did.
  void killDaemonNamedIn(const std::string& file) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return;
    const std::string text = testing::readFile(file);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      ::kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
    }
  }

  testing::TempDir home_;
  fake::FakeService svc_;
};

// A way to spoil a file at a path, and the refusal it must give.
struct Spoiled {
  std::string name;
  std::function<void(const std::string& path)> make;
  std::string reason;  // what follows "<op> <path>: "
};

std::vector<Spoiled> spoiledFiles(const std::string& home) {
  const auto plain = [](const std::string& path, mode_t mode) {
    testing::writeFile(path, "uri=http://127.0.0.1:1/status\n");
    ::chmod(path.c_str(), mode);
  };
  std::vector<Spoiled> cases = {
      {"writable by others", [=](const std::string& p) { plain(p, 0646); },
       "refused, writable by group or others (mode 0646)"},
      {"writable by group", [=](const std::string& p) { plain(p, 0660); },
       "refused, writable by group or others (mode 0660)"},
      {"link to /dev/urandom",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/urandom", p.c_str()), 0); },
       "refused, a symbolic link (not followed)"},
      {"link to a good file",
       [=](const std::string& p) {
         plain(p + ".real", 0600);
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       "refused, a symbolic link (not followed)"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "refused, not a regular file"},
      {"2 MiB of comments",
       [](const std::string& p) {
         testing::writeFile(p, std::string(2 << 20, '#'));
         ::chmod(p.c_str(), 0600);
       },
       "refused, larger than 1048576 bytes"},
  };
  // Only root can give a file away; the agent as root must refuse another user's file.
  if (::geteuid() == 0) {
    cases.push_back({"owned by nobody",
                     [=](const std::string& p) {
                       plain(p, 0600);
                       ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
                     },
                     "refused, owned by uid 65534, not by root"});
  }
  static_cast<void>(home);
  return cases;
}

TEST_F(TrustedFiles, MainConfigurationIsRefusedUnlessAPlainFileOfOurs) {
  for (const Spoiled& c : spoiledFiles(home_.path().string())) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(configPath());
    c.make(configPath());
    const RunResult r = run({"version"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string op = c.reason.starts_with("refused, larger") ? "read " : "open ";
    EXPECT_THAT(
        r.err, HasSubstr("Unable to get config: " + op + configPath() + ": " + c.reason + ". Try"));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(TrustedFiles, ALinkToNowhereAtTheConfigurationPathIsNotFollowedToCreateItsTarget) {
  const std::string target = home_.file("elsewhere.conf");
  ASSERT_EQ(::symlink(target.c_str(), configPath().c_str()), 0);
  const RunResult r = run({"version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("open " + configPath() + ": refused, a symbolic link"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(TrustedFiles, AnIntegrationConfigIsRefusedWithALineAndAFailureEntryInThePass) {
  // One spoiled file per integration, all read in one pass.
  const std::vector<std::string> files = {"nginx_integration.conf",    "apache_integration.conf",
                                          "fpm_integration.conf",      "haproxy_integration.conf",
                                          "rabbitmq_integration.conf", "couchdb_integration.conf",
                                          "mysql_integration.conf"};
  const auto cases = spoiledFiles(home_.path().string());
  ASSERT_LE(cases.size(), files.size());
  std::filesystem::create_directory(home_.file("integrations"));
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].make(integration(files[i]));

  const RunResult r = run({"collect"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string op = cases[i].reason.starts_with("refused, larger") ? "read " : "open ";
    const std::string message = op + integration(files[i]) + ": " + cases[i].reason;
    EXPECT_NE(r.out.find(R"({"type_id":1990,"message":")" + message + "\"}"), std::string::npos)
        << message;
    EXPECT_THAT(r.err, HasSubstr(" " + message + " \n"));
  }
  const auto doc = nlohmann::json::parse(r.out);
  for (const auto& entry : doc["data"]["integrations_status"]) {
    if (entry["type_id"] == "Nginx" || entry["type_id"] == "RabbitMQ") {
      EXPECT_EQ(entry["config_status"], 2) << entry.dump();
      EXPECT_EQ(entry["status"], 0) << entry.dump();
    }
  }
}

TEST_F(TrustedFiles, StartRewritesTheConfigurationOnlyWhenTheLogFileChanges) {
  writeRegistration("log_file=" + home_.file("agent.log") + "\n");
  struct stat before {};
  ASSERT_EQ(::stat(configPath().c_str(), &before), 0);
  const RunResult r = run({"start"}, "3");
  EXPECT_EQ(r.exitCode, 124) << r.err;
  struct stat after {};
  ASSERT_EQ(::stat(configPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the unchanged file was replaced";
}

TEST_F(TrustedFiles, StartRunsWhenTheConfigurationReadsButCannotBeRewritten) {
  writeRegistration();
  // Root writes through any mode bits; a directory where the writer's lock file goes stops
  // every rewrite, for root as for anyone.
  std::filesystem::create_directory(configPath() + ".lock");
  const RunResult r = run({"start", "-l", home_.file("agent.log")}, "4");
  EXPECT_EQ(r.exitCode, 124) << "the agent did not keep running:\n" << r.err;
  EXPECT_THAT(r.err, HasSubstr("Could not update config file: open " + configPath() + ".lock"));
  EXPECT_GE(svc_.countTo(Endpoint::Statistics), 1u);
  EXPECT_THAT(testing::readFile(configPath()), Not(HasSubstr("log_file")));
}

TEST_F(TrustedFiles, ThePidFileIsNeverWrittenThroughALink) {
  writeRegistration();
  const std::string target = home_.file("precious");
  testing::writeFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), home_.file("corvanel.pid").c_str()), 0);

  const RunResult r = run({"start", "-d", "-l", home_.file("agent.log")});
  killDaemonNamedIn(target);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("open " + home_.file("corvanel.pid") +
                               ": refused, a symbolic link (not followed)"));
  EXPECT_EQ(testing::readFile(target), "keep");

  // The foreground agent's own pid write is refused too: it ends without running.
  const RunResult fg = run({"start"}, "10");
  EXPECT_EQ(fg.exitCode, 1) << fg.err;
  EXPECT_THAT(fg.err, HasSubstr("could not set pid: open " + home_.file("corvanel.pid") +
                                ": refused, a symbolic link (not followed)"));
  EXPECT_EQ(testing::readFile(target), "keep");
}

TEST_F(TrustedFiles, ALogInADirectoryOthersMayWriteIsRefused) {
  writeRegistration();
  const std::string open = home_.file("open");
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  RunResult r = run({"start", "-d", "-l", open + "/agent.log"});
  killDaemonNamedIn(home_.file("corvanel.pid"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("open " + open + "/agent.log: refused, its directory " + open +
                               " is writable by others"));
  EXPECT_FALSE(std::filesystem::exists(open + "/agent.log"));

  // A link planted where the log goes is not followed, also in a directory that is safe.
  const std::string target = home_.file("precious");
  testing::writeFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), home_.file("agent.log").c_str()), 0);
  r = run({"start", "-d", "-l", home_.file("agent.log")});
  killDaemonNamedIn(home_.file("corvanel.pid"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("open " + home_.file("agent.log") + ": refused, a symbolic link"));
  EXPECT_EQ(testing::readFile(target), "keep");
}

TEST_F(TrustedFiles, TwoTestRunsInARowRunThePackageManagerOnce) {
  writeRegistration();
  svc_.setReply(Endpoint::Statistics, Reply::json(R"({"update":true,"last_version":"9.9.9"})"));
  // Only the fake apt on the search path: no systemd-run or setsid, so it runs directly.
  const std::filesystem::path bin = home_.path() / "bin";
  std::filesystem::create_directory(bin);
  const std::string calls = home_.file("apt-calls");
  testing::writeFile(bin / "apt", "#!/bin/sh\necho \"apt $*\" >> " + calls + "\n");
  ::chmod((bin / "apt").c_str(), 0755);

  for (int i = 0; i < 2; ++i) {
    const RunResult r = run({"test"}, "60", bin.string());
    EXPECT_EQ(svc_.countTo(Endpoint::Statistics), static_cast<std::size_t>(i + 1)) << r.err;
  }
  EXPECT_EQ(testing::readFile(calls), "apt update\napt install -y corvanel\n");
  // The attempt is kept where a restart's clearing of the local storage leaves it.
  EXPECT_TRUE(std::filesystem::exists(home_.file("localstorage/last_update_attempt")));
}

}  // namespace
}  // namespace corvanel
