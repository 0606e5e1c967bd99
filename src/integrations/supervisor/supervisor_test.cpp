// The Supervisor listing parser on captured supervisorctl output and its line rules, and the
// exit statuses that still carry a listing (canned answers, and once a stand-in supervisorctl
// run as a real child).
#include "integrations/supervisor/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/exec.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using Procs = std::map<std::string, Supervisor>;

Procs parsed(std::string_view output) {
  auto [container, error] = parseSupervisorStubStats(output);
  EXPECT_FALSE(error);
  EXPECT_TRUE(container.Proc.has_value());
  return container.Proc.value_or(Procs{});
}

TEST(SupervisorListing, CapturedOutput) {
  EXPECT_EQ(
      parsed(testing::readFile(std::string(CORVANEL_FIXTURES) + "/supervisor/status-all.txt")),
      (Procs{{"broken", {"broken", "FATAL", "", "", "Exited too quickly (process"}},
             {"grp:idle", {"grp:idle", "STOPPED", "", "", "Not started"}},
             {"grp:sleeper", {"grp:sleeper", "RUNNING", "584", "0:00:02", ""}}}));
}

TEST(SupervisorListing, LineRules) {
  struct Case {
    std::string name, output;
    Procs want;
  };
  const std::vector<Case> cases{
      {"running, runs of blanks, commas removed",
       "web    RUNNING   pid 1234,   uptime 1 day,  2:03:04\n",
       {{"web", {"web", "RUNNING", "1234", "1 day 2:03:04", ""}}}},
      {"stopped with its date",
       "job STOPPED Dec 13 02:00 AM\n",
       {{"job", {"job", "STOPPED", "", "", "Dec 13 02:00 AM"}}}},
      {"name only, crlf", "lonely\r\n", {{"lonely", {"lonely", "UNKNOWN", "", "", ""}}}},
      {"two words", "x BACKOFF", {{"x", {"x", "BACKOFF", "", "", ""}}}},
      {"pid without uptime", "x RUNNING pid 7 up 3\n", {{"x", {"x", "RUNNING", "7", "", ""}}}},
      {"pid alone", "x STARTING pid\n", {{"x", {"x", "STARTING", "", "", ""}}}},
      {"uptime needs a sixth word",
       "x RUNNING pid 7 uptime\n",
       {{"x", {"x", "RUNNING", "7", "", ""}}}},
      {"a later line replaces",
       "a RUNNING\na STOPPED Not started\n",
       {{"a", {"a", "STOPPED", "", "", "Not started"}}}},
      {"blank lines and the final line end", "\n  \t \n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.output), c.want) << c.name;
}

// supervisorctl's answers: status 3 (a process not RUNNING) still gives the listing.
TEST(SupervisorCommand, ExitStatusesThatCarryAListing) {
  struct Case {
    std::string name, output;
    int status;
    bool listed;
  };
  const std::vector<Case> cases{
      {"all running", "a RUNNING pid 1, uptime 0:01:00\n", 0, true},
      {"one stopped: status 3", "a STOPPED Not started\n", 3, true},
      {"status 3 without output", "", 3, false},
      {"status 3 with blanks only", " \n", 3, false},
      {"no supervisord: status 4", "unix:///x.sock no such file\n", 4, false},
      {"status 1 with output", "a RUNNING\n", 1, false},
  };
  for (const Case& c : cases) {
    CollectionContext ctx = realCollectionContext();
    ctx.findCommand =
        testing::commandsWhere([](std::string_view n) { return n == "supervisorctl"; });
    std::vector<std::string> ran;
    ctx.runCommand = [&](std::string_view program, const std::vector<std::string>& args,
                         const ExecOptions& options) -> Result<std::string> {
      ran.push_back(std::string(program) + " " + args.at(0) + " " + args.at(1));
      if (c.status == 0) return c.output;
      if (options.outputOnExitFailure != nullptr) *options.outputOnExitFailure = c.output;
      return std::unexpected(exitStatusError(c.status));
    };
    const SupervisorContainer got = getSupervisorStatistics(ctx, SupervisorConfig{"true"});
    EXPECT_EQ(got.Proc.has_value(), c.listed) << c.name;
    if (got.Proc) {
      EXPECT_EQ(got.Proc->count("a"), 1u) << c.name;
    }
    EXPECT_EQ(testSupervisorConnection(ctx, true),
              (c.listed ? TestOutcome{true, ""}
                        : TestOutcome{false, "supervisor status structure test failed"}))
        << c.name;
    EXPECT_TRUE(testSupervisorConnection(ctx, false).ok) << c.name;
    // The quick test does not run it.
    EXPECT_EQ(ran, std::vector<std::string>(2, "supervisorctl status all")) << c.name;
  }

  CollectionContext absent = realCollectionContext();
  absent.findCommand = testing::commandsWhere([](std::string_view) { return false; });
  absent.runCommand = [](std::string_view, const std::vector<std::string>&,
                         const ExecOptions&) -> Result<std::string> {
    ADD_FAILURE() << "ran without supervisorctl";
    return "";
  };
  const TestOutcome missing{false, "supervisorctl command does not exists on your server"};
  EXPECT_EQ(testSupervisorConnection(absent, false), missing);
  EXPECT_EQ(testSupervisorConnection(absent, true), missing);
}

// The real child: a stand-in supervisorctl on the search path, its exit status and the output
// kept beside it as a real run gives them.
TEST(SupervisorCommand, RealChildExitStatus) {
  testing::TempDir bin;
  std::filesystem::create_symlink(*lookPath("sh"), bin.path() / "sh");
  const testing::ScopedEnv path("PATH", bin.path().string());
  const auto ctl = [&](const std::string& script) {
    const auto p = bin.path() / "supervisorctl";
    testing::writeFile(p, "#!" + bin.file("sh") + "\n" + script);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  const CollectionContext ctx = realCollectionContext();
  ctl("echo 'a STOPPED Not started'; exit 3\n");
  const SupervisorContainer stopped = getSupervisorStatistics(ctx, SupervisorConfig{"true"});
  ASSERT_TRUE(stopped.Proc.has_value());
  EXPECT_EQ(stopped.Proc->at("a").Status, "STOPPED");
  ctl("echo 'unix:///x.sock no such file'; exit 4\n");
  EXPECT_FALSE(getSupervisorStatistics(ctx, SupervisorConfig{"true"}).Proc.has_value());
  EXPECT_EQ(testSupervisorConnection(ctx, true),
            (TestOutcome{false, "supervisor status structure test failed"}));
}

}  // namespace
}  // namespace corvanel
