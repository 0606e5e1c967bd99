// The built binary run in a temporary development home: start-up, the command table, the
// parser's refusals and the handlers that need no service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;
using testing::TempDir;

class Cli : public ::testing::Test {
 protected:
  testing::EnvList env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"corvanel_app_env", "localRemote"},
            {"CORVANEL_DEV_HOME", home_.path().string()},
            // The fake service on loopback stands in for the core and the node.
            {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}};
  }
  RunResult run(std::vector<std::string> args,
                const std::optional<std::string>& stdinText = std::nullopt,
                testing::EnvList extraEnv = {}) const {
    args.insert(args.begin(), CORVANEL_BINARY);
    auto e = env();
    for (auto& kv : extraEnv) e.push_back(kv);
    return testing::runProgram(args, e, stdinText);
  }
  std::string configPath() const { return home_.file("corvanel_remote_local.conf"); }
  void writeConfig(std::string_view text) const { testing::writeFile(configPath(), text); }

  TempDir home_;
  fake::FakeService svc_;
};

TEST_F(Cli, FirstRunCreatesHomeAndBanner) {
  const RunResult r = run({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "corvanel v2.8.2 (velmoria.com)\nType corvanel help to see help information\n");
  EXPECT_EQ(testing::fileMode(configPath()), 0600u);
  EXPECT_EQ(testing::readFile(configPath()), "");
  EXPECT_EQ(testing::fileMode(home_.file("integrations")), 0755u);

  // A second run creates nothing and never truncates an existing configuration.
  writeConfig("uid=abc\npassword=p\n");
  EXPECT_EQ(run({"version"}).exitCode, 0);
  EXPECT_EQ(testing::readFile(configPath()), "uid=abc\npassword=p\n");
}

TEST_F(Cli, Version) {
  EXPECT_EQ(run({"version"}).out, "corvanel version: 2.8.2\n");
  EXPECT_EQ(run({"version", "-f"}).out, "2.8.2\n");
  EXPECT_EQ(run({"version", "--format"}).out, "2.8.2\n");
  const RunResult r = run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "corvanel version: 2.8.2\n");
}

TEST_F(Cli, ParserRefusalsAreOneLineOnStderrWithStatus1) {
  const std::vector<std::vector<std::string>> refused = {
      {"register"},             // "-k" is required
      {"register", "-c", "3"},  // still no key
      {"version", "--bogus"},   // unrecognised option
      {"nosuchcommand"},        // unrecognised command
      {"start", "-r", "abc"},   // integer option with text
      {"version", "extra"},     // only pause takes a free word
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  EXPECT_THAT(run({"register"}).err, HasSubstr("--key is required"));
  // A mistyped command is named, with the command it is nearest to.
  EXPECT_EQ(run({"stauts", "-j"}).err,
            "corvanel: unknown command 'stauts'; the nearest command is 'status' (run 'corvanel "
            "help' to list the commands)\n");
  EXPECT_THAT(run({"integrat"}).err, HasSubstr("the nearest command is 'integrate'"));
}

TEST_F(Cli, RegisterTakesNegativeRegionAndAllSwitches) {
  const RunResult r = run({"register", "-k", "K", "-c", "-3", "-dtuplbfmio46r", "-g", "web"},
                          std::nullopt, {{"corvanel_api_key_local", "KEY-local"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(Cli, HelpListsCommandsInOrderWithTheirTexts) {
  const RunResult root = run({"help"});
  EXPECT_EQ(root.exitCode, 0);
  const std::vector<std::string> order = {"help",      "version",   "register",
                                          "start",     "pause",     "unpause",
                                          "discover",  "integrate", "integration-disable",
                                          "test",      "debug",     "diagnosis",
                                          "unregister"};
  std::size_t at = root.out.find("Subcommands:");
  ASSERT_NE(at, std::string::npos) << root.out;
  for (const auto& name : order) {
    const std::size_t pos = root.out.find("\n  " + name + " ", at);
    ASSERT_NE(pos, std::string::npos) << name << "\n" << root.out;
    at = pos;
  }
  EXPECT_THAT(root.out, HasSubstr("Manually request for an IP scan (velmoria can automatically"));

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"help", "start"}, {"start", "-h"}, {"start", "--help"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    // The daemon counts the period in days.
    EXPECT_THAT(r.out, HasSubstr("-r,--log_rotation DAYS"));
    EXPECT_THAT(r.out, HasSubstr("Daemon log rotation period in days; e.g. 7 means rotate every "
                                 "week. (Default: 1, every day)"));
    EXPECT_THAT(r.out, HasSubstr("display help information"));
  }
  EXPECT_THAT(run({"help", "register"}).out,
              HasSubstr("Your unique account API key for adding a new server - found on your "
                        "control panel (required)"));
  EXPECT_EQ(run({"help", "nosuchcommand"}).exitCode, 1);
}

TEST_F(Cli, PauseDurationSelection) {
  writeConfig("uid=u1\npassword=p1\nnode_url=" + svc_.nodeBase() + "\n");
  struct Case {
    std::vector<std::string> args;
    std::int64_t seconds;  // -1: the format error line and no request
  };
  const std::vector<Case> cases = {
      {{"pause"}, 832LL * 604800},
      {{"pause", "1d3h"}, 27 * 3600},
      // A word that is no duration, or a second word, is refused rather than taken as the
      // open-ended pause.
      {{"pause", "foo"}, -1},
      {{"pause", "2x"}, -1},
      {{"pause", "1h30"}, -1},
      {{"pause", "1d", "2h"}, -1},
      {{"pause", "1d\n"}, -1},
      {{"pause", "--bogus"}, -1},
      {{"pause", "-u", "1w2D"}, 604800 + 2 * 86400},
      {{"pause", "--duration", "5m"}, 300},
      {{"pause", "-u", "2x"}, -1},
      // The word after "pause" is "-u" here, which is no duration.
      {{"pause", "-u", "2x", "1d"}, -1},
      {{"pause", "-u", "1h", "1d"}, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "")
                                   : "pause");
    svc_.clear();
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    const RunResult r = run(c.args);
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_EQ(r.exitCode, c.seconds < 0 ? 1 : 0);
    const auto pauses = svc_.requestsTo(fake::Endpoint::Pause);
    if (c.seconds < 0) {
      EXPECT_THAT(r.err, HasSubstr("time must be in the format 2w4d6h45m "));
      EXPECT_TRUE(svc_.requests().empty());
      continue;
    }
    EXPECT_THAT(r.err, HasSubstr("corvanel paused "));
    ASSERT_EQ(pauses.size(), 1u);
    const std::int64_t until = std::stoll(pauses[0].query.at("pause_until"));
    EXPECT_GE(until, before + c.seconds);
    EXPECT_LE(until, after + c.seconds);
  }
}

TEST_F(Cli, UnregisterNeedsIdentityAndConfirmation) {
  const std::string prompt =
      "Are you sure you want to unregister your server from Velmoria? All data and graphs will be "
      "lost. [y/N]:";
  // An empty configuration has no identity: nothing is asked.
  RunResult r = run({"unregister"}, "y\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("config file does not contain necessary data "));
  EXPECT_EQ(r.out, "");

  writeConfig("uid=u1\npassword=p1\n");
  struct Case {
    std::optional<std::string> input;
    bool unregisters;
    bool invalid;
  };
  const std::vector<Case> cases = {
      {"Y\n", true, false}, {" y \r\n", true, false}, {"yes\n", false, false},
      {"\n", false, false}, {"y", false, true},       {std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("<closed>"));
    r = run({"unregister"}, c.input);
    // Declining is no failure; input that ends before an answer is.
    EXPECT_EQ(r.exitCode, c.invalid ? 1 : 0);
    EXPECT_EQ(r.out.rfind(prompt, 0), 0u) << r.out;
    const std::string after = r.out.substr(prompt.size());
    EXPECT_EQ(svc_.countTo(fake::Endpoint::Uninstall), c.unregisters ? 1u : 0u);
    EXPECT_EQ(
        r.err.find("your server unregistered from Velmoria successfully") != std::string::npos,
        c.unregisters);
    EXPECT_EQ(after == "Invalid input\n", c.invalid) << after;
    svc_.clear();
  }
  // "-y" does not ask; the local configuration stays.
  r = run({"unregister", "-y"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(svc_.countTo(fake::Endpoint::Uninstall), 1u);
  EXPECT_THAT(testing::readFile(configPath()), HasSubstr("uid=u1\npassword=p1\n"));
}

TEST_F(Cli, StartRefusesWhileThePidFileNamesALiveProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  testing::writeFile(home_.file("corvanel.pid"), std::to_string(child));
  const RunResult r = run({"start"});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "corvanel is already running with pid " + std::to_string(child) + " ...\n");
}

TEST_F(Cli, StartChoosesAndKeepsTheLogFile) {
  writeConfig("uid=u1\npassword=p1\nnode_url=" + svc_.nodeBase() + "\n");
  std::filesystem::create_directories(home_.path() / "run");
  testing::writeFile(home_.path() / "run" / "sent_sequences", "5");
  // The foreground agent runs until it is killed; timeout ends it after its first post.
  const auto startFor = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "4", CORVANEL_BINARY, "start"});
    return testing::runProgram(args, env());
  };

  // No pid file yet: its read failure is printed, and start goes on.
  RunResult r = startFor({"-l", "/tmp/x.log"});
  EXPECT_EQ(r.exitCode, 124);  // still running when timeout stopped it
  EXPECT_THAT(r.err,
              HasSubstr("open " + home_.file("corvanel.pid") + ": no such file or directory"));
  // The old counters went with the runtime directory: the count starts again at the first post.
  EXPECT_EQ(testing::readFile(home_.path() / "run" / "sent_sequences"), "1");
  EXPECT_EQ(testing::readFile(configPath()),
            "uid=u1\npassword=p1\nnode_url=" + svc_.nodeBase() + "\nlog_file=/tmp/x.log\n");
  EXPECT_EQ(testing::fileMode(configPath()), 0600u);

  // Without "-l" the stored choice stays.
  r = startFor({});
  EXPECT_THAT(testing::readFile(configPath()), HasSubstr("log_file=/tmp/x.log\n"));
}

TEST_F(Cli, StartupFailuresEndWithStatus1) {
  // The configuration file is a symbolic link loop: it "exists" but is never opened.
  ASSERT_EQ(::symlink(configPath().c_str(), configPath().c_str()), 0);
  RunResult r = run({"version"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Unable to get config: open " + configPath() +
                               ": refused, a symbolic link (not followed). Try again. \n"));

  // The configuration folder is made one level only: a missing parent is a failure.
  const std::string deep = home_.file("missing") + "/deeper";
  r = testing::runProgram({CORVANEL_BINARY, "version"},
                          {{"corvanel_app_env", "dev"}, {"CORVANEL_DEV_HOME", deep}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "Unable to create config folder: mkdir " + deep + "/: no such file or directory\n");

  // A home under a regular file fails its status query with something other than "does not
  // exist": nothing is created and reading the configuration fails.
  testing::writeFile(home_.path() / "plain", "");
  r = testing::runProgram(
      {CORVANEL_BINARY, "version"},
      {{"corvanel_app_env", "dev"}, {"CORVANEL_DEV_HOME", home_.file("plain") + "/home"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Unable to get config: open " + home_.file("plain") +
                               "/home/corvanel.conf: not a directory. Try again."));
}

TEST_F(Cli, LogLinesCarryTheDateTwice) {
  const RunResult r = run({"pause", "-u", "2x"});
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \d{4}/\d\d/\d\d \d\d:\d\d:\d\d time must be in the format 2w4d6h45m \n)");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
}

}  // namespace
}  // namespace corvanel
