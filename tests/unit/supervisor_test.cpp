// The Supervisor listing parser on captured supervisorctl output and its line rules, and the
// exit statuses that still carry a listing (stand-in supervisorctl on the search path).
#include "integrations/supervisor/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/exec.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using Procs = std::map<std::string, Supervisor>;

// The checks here are non-fatal: an error or an absent map fails the test, yet an empty map is
// returned, so a table of cases runs on to its end.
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

// Expected values run name, state, pid, uptime, description. In the first case the words after the
// state are "pid", "1234,", "uptime", "1", "day,", "2:03:04": the pid is the fourth word of the
// line and the uptime starts at the sixth, joined by single blanks with its comma dropped. Shorter
// lines leave the later fields empty, and a missing state becomes UNKNOWN.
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

// supervisorctl stand-ins: status 3 (a process not RUNNING) still gives the listing.
class SupervisorCommand : public ::testing::Test {
 protected:
  // The shell is looked up before PATH is narrowed to the temporary directory, and the link keeps
  // it reachable there. With only that directory on the path, a supervisorctl installed on the
  // machine cannot be picked up.
  void SetUp() override {
    std::filesystem::create_symlink(*lookPath("sh"), bin_.path() / "sh");
    path_.emplace("PATH", bin_.path().string());
  }
  void ctl(const std::string& script) const {
    const auto p = bin_.path() / "supervisorctl";
    testing::writeFile(p, "#!" + bin_.file("sh") + "\n" + script);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  testing::TempDir bin_;
  // Optional so that PATH changes only in SetUp, once the link exists. Declared after bin_, it is
  // destroyed before the directory is.
  std::optional<testing::ScopedEnv> path_;
};

// A listing needs both an accepted exit status and output: status 3 counts with a process line but
// not when silent, and status 1 is refused even with a valid line.
TEST_F(SupervisorCommand, ExitStatusesThatCarryAListing) {
  struct Case {
    std::string name, script;
    bool listed;
  };
  const std::vector<Case> cases{
      {"all running", "echo 'a RUNNING pid 1, uptime 0:01:00'\n", true},
      {"one stopped: status 3", "echo 'a STOPPED Not started'; exit 3\n", true},
      {"status 3 without output", "exit 3\n", false},
      {"no supervisord: status 4", "echo 'unix:///x.sock no such file'; exit 4\n", false},
      {"status 1 with output", "echo 'a RUNNING'; exit 1\n", false},
  };
  for (const Case& c : cases) {
    ctl(c.script);
    const Map<Supervisor> procs = getSupervisorStatistics("true");
    // A refused listing must be an absent map, not an empty one.
    EXPECT_EQ(procs.has_value(), c.listed) << c.name;
    if (procs) {
      EXPECT_EQ(procs->count("a"), 1u) << c.name;
    }
    EXPECT_EQ(testSupervisorConnection(true),
              (c.listed ? TestOutcome{true, ""}
                        : TestOutcome{false, "supervisor status structure test failed"}))
        << c.name;
    // With false, finding the command is enough, so even the status 4 script passes here while the
    // call with true fails.
    EXPECT_TRUE(testSupervisorConnection(false).ok) << c.name;
  }

  // Without the command both forms give the same outcome, so its absence is reported ahead of the
  // structure failure.
  std::filesystem::remove(bin_.path() / "supervisorctl");
  const TestOutcome absent{false, "supervisorctl command does not exists on your server"};
  EXPECT_EQ(testSupervisorConnection(false), absent);
  EXPECT_EQ(testSupervisorConnection(true), absent);
}

}  // namespace
}  // namespace corvanel
