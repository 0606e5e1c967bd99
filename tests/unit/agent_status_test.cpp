// The status record: its file text read back (and refused when damaged or of another format),
// the per-integration result rules, the /proc readings, the liveness rule and the human form.
#include "agent/agent_status.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/status_recorder.h"
#include "app/status_cmd.h"
#include "base/fd.h"
#include "base/send_data_log.h"
#include "base/settings.h"
#include "integrations/registry.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

AgentStatus sampleStatus() {
  AgentStatus s;
  s.pid = 4242;
  s.processStart = 987654;
  s.daemon = true;
  s.started = 1'700'000'000;
  s.written = 1'700'000'100;
  s.version = std::string(kAgentVersion);
  s.configFile = "/etc/corvanel/corvanel.conf";
  s.logFile = "/var/log/corvanel/corvanel.log";
  s.endpoint = "https://node.example/v2/";
  s.postsSent = 7;
  s.postsFailed = 1;
  s.lastFailedPost =
      PostRecord{1'700'000'035, "503 Service Unavailable",
                 "Could not send data. HTTP status: 503 Service Unavailable", 48000, 1'700'000'095};
  s.pause = PauseRecord{1'700'000'001, false, 0};
  s.pass = PassRecord{1'700'000'090, 3250, 2, {"could not fetch nginx status error", "x"}};
  s.post = PostRecord{1'700'000'095, "200 OK", "HTTP status:200 - Server data sent", 48213,
                      1'700'000'155};
  s.integrations = {{"Netstat", "ok", "", 12}, {"Nginx", "skipped", "quick test failed", 3}};
  s.rssKib = 12595;
  s.cpuSecondsPerMinute = 0.85;
  return s;
}

TEST(AgentStatusFile, ReadsBackWhatItWrites) {
  const AgentStatus full = sampleStatus();
  EXPECT_EQ(decodeAgentStatus(encodeAgentStatus(full)), full);
  AgentStatus empty;  // just started: no pass, no post, no integration
  EXPECT_EQ(decodeAgentStatus(encodeAgentStatus(empty)), empty);
}

TEST(AgentStatusFile, RefusesDamagedAndOtherFormats) {
  const std::string good = encodeAgentStatus(sampleStatus());
  const auto problemOf = [](std::string_view text) {
    const auto r = decodeAgentStatus(text);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? StatusTextError{} : r.error();
  };
  // Every cut of the file (a write interrupted by a crash) is refused, never half read.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(problemOf(good.substr(0, n)).problem, StatusTextProblem::kUnparsable) << n;
  }
  struct Case {
    std::string text;
    StatusTextProblem problem;
    std::int64_t version;
  };
  const std::vector<Case> cases = {
      {"[]", StatusTextProblem::kUnparsable, 0},
      {R"({"pid":1})", StatusTextProblem::kUnparsable, 0},  // no format at all
      {R"({"format":"1"})", StatusTextProblem::kUnparsable, 0},
      {R"({"format":0,"pid":1})", StatusTextProblem::kOtherVersion, 0},
      {R"({"format":3})", StatusTextProblem::kOtherVersion, 3},
  };
  for (const auto& c : cases) {
    const auto e = problemOf(c.text);
    EXPECT_EQ(e.problem, c.problem) << c.text;
    if (c.problem == StatusTextProblem::kOtherVersion) {
      EXPECT_EQ(e.version, c.version);
    }
  }
  // A member of the wrong kind or a missing member, in an otherwise good file.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"pid\":4242", "\"pid\":\"4242\""},
           {"\"mode\":\"daemon\"", "\"mode\":\"sometimes\""},
           {"\"bytes\":48213,", ""},
           {"\"failures\":[", "\"failures\":[1,"}}) {
    std::string text = good;
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    EXPECT_EQ(problemOf(text).problem, StatusTextProblem::kUnparsable) << text;
  }
}

TEST(AgentStatusFile, FailureTextsAreMaskedAndCut) {
  EXPECT_EQ(shortenedFailure("Get http://admin:hunter2@127.0.0.1/status: refused"),
            "Get http://admin:***@127.0.0.1/status: refused");
  // "é" is two bytes; a cut inside it backs off to before it.
  EXPECT_EQ(shortenedFailure("abcé", 4), "abc...");
  EXPECT_EQ(shortenedFailure("abcd", 4), "abcd");
}

TEST(AgentStatusFile, IntegrationResults) {
  const std::string warm = "Skipping nginx sequence to prevent false incidents";
  struct Case {
    const char* name;
    std::int64_t configStatus, status;
    IntegrationSeen seen;
    std::string result, reason;
  };
  const std::vector<Case> cases = {
      {"collected", 1, 1, {}, "ok", ""},
      {"not set up", 0, 0, {}, "skipped", "not configured"},
      {"unreadable config", 2, 0, {}, "failed", "config file cannot be read"},
      {"quick test, no word", 1, 0, {}, "failed", "quick test failed"},
      {"quick test says why",
       1,
       0,
       {{}, "Could not connect to Redis at 127.0.0.1:6379: Connection refused", false, false},
       "failed",
       "quick test failed: Could not connect to Redis at 127.0.0.1:6379: Connection refused"},
      {"quick test, entry only",
       1,
       0,
       {{"exit status 1"}, "", false, false},
       "failed",
       "quick test failed: exit status 1"},
      {"first pass after setup", 1, 1, {{warm}, "", true, false}, "warming up", warm},
      {"a fault beside the baseline",
       1,
       1,
       {{warm, "failed to scan nginx status"}, "", true, false},
       "failed",
       "failed to scan nginx status"},
      {"fault",
       1,
       1,
       {{"failed to scan nginx status", "second"}, "", false, false},
       "failed",
       "failed to scan nginx status"},
      // A page answering 200 with something else: nothing reported, the record skipped.
      {"skipped record, nothing said",
       1,
       1,
       {{}, "", true, false},
       "failed",
       "collected nothing: its record was sent marked skip"},
      // start empties the storage: the first pass finds no baseline and says nothing.
      {"first pass since start",
       1,
       1,
       {{}, "", true, true},
       "warming up",
       "first pass since start: no baseline yet"},
  };
  for (const auto& c : cases) {
    IntegrationStatus entry;
    entry.Name = "Nginx";
    entry.ConfigStatus = c.configStatus;
    entry.Status = c.status;
    const IntegrationResult r = integrationResult(entry, c.seen, 7);
    EXPECT_EQ(r, (IntegrationResult{"Nginx", c.result, c.reason, 7})) << c.name;
  }
}

TEST(AgentStatusFile, ReadsOwnCpuAndMemory) {
  // A name holding ") " and blanks; utime 100, stime 20, cutime 3, cstime 4, starttime 5555.
  const std::string stat =
      "77 (a) b c) S 1 77 77 0 -1 4194560 100 0 0 0 100 20 3 4 20 0 3 0 5555 1000 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
  const auto t = parseCpuTicks(stat);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->total, 127u);
  EXPECT_EQ(t->starttime, 5555u);
  EXPECT_FALSE(parseCpuTicks("77 (a) S 1 77"));
  EXPECT_FALSE(parseCpuTicks("no parenthesis"));

  EXPECT_EQ(parseRssKib("Name:\tx\nVmPeak:\t  9 kB\nVmRSS:\t   12595 kB\nThreads: 4\n"), 12595);
  EXPECT_FALSE(parseRssKib("Name:\tkworker\nThreads: 1\n"));  // kernel threads have none
  EXPECT_FALSE(parseRssKib("Name:\tx\nVmRSS:\t12 MB\n"));
}

TEST(AgentStatusRecording, WritesAtStartAndRecordsWhatThePassGivesBack) {
  testing::ScopedSettings scoped;
  drainSendDataLog();
  const UnixClock clock = [] { return std::int64_t{1'700'000'000}; };
  startStatusRecording(true, clock);
  const std::string path = scoped.home().file("run/status.json");
  EXPECT_EQ(testing::fileMode(path), 0600u);
  const auto written = decodeAgentStatus(testing::readFile(path));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->pid, ::getpid());
  EXPECT_TRUE(written->daemon);
  EXPECT_EQ(written->started, 1'700'000'000);
  EXPECT_GT(written->processStart, 0u);
  EXPECT_FALSE(written->pass);
  EXPECT_EQ(written->version, scoped.s().agentVersion);
  EXPECT_EQ(written->configFile, scoped.s().configFileStore);
  EXPECT_EQ(written->logFile, scoped.s().logFile);

  std::filesystem::create_directories(scoped.home().path() / "integrations");
  testing::writeFile(scoped.home().file("integrations/nginx_integration.conf"), "uri=x\n");
  const IntegrationRow nginx{.statusName = "Nginx", .configFile = {"nginx_integration.conf", {}}};
  const IntegrationRow apache{.statusName = "Apache",
                              .configFile = {"apache_integration.conf", {}}};
  IntegrationStatus entry;
  entry.Name = "Nginx";
  entry.ConfigStatus = 1;
  entry.Status = 1;

  // Apache has no config file: not one of the configured integrations.
  const std::vector<IntegrationOutcome> outcomes = {
      {&nginx, entry, {{"failed to scan nginx status"}, "", false, false}, 1500},
      {&apache, entry, {}, 3}};
  const IntegrationResult nginxFailed{"Nginx", "failed", "failed to scan nginx status", 1500};
  EXPECT_THAT(integrationResults(outcomes, false), ElementsAre(nginxFailed));
  // Only the recorder knows the agent's first pass, which finds no baseline.
  const std::vector<IntegrationOutcome> quiet = {{&nginx, entry, {{}, "", true, false}, 9}};
  EXPECT_EQ(integrationResults(quiet, true).at(0).result, "warming up");
  EXPECT_EQ(integrationResults(quiet, false).at(0).result, "failed");

  // The pass hands its outcomes back beside the document; the record and the file take them.
  CollectedPass given;
  given.data.Log = std::vector<SendDataLog>{{1055, "failed to scan nginx status"}};
  given.integrations = outcomes;
  const Data got = recordedPass([&] { return given; }, clock);
  EXPECT_EQ(got.Log, given.data.Log);
  const auto after = decodeAgentStatus(testing::readFile(path));
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->pass);
  EXPECT_EQ(after->pass->failureCount, 1);
  EXPECT_THAT(after->pass->failures, ElementsAre("failed to scan nginx status"));
  EXPECT_THAT(after->integrations, ElementsAre(nginxFailed));
}

TEST(StatusCommand, LivenessNeedsMoreThanAPid) {
  const AgentStatus rec = sampleStatus();  // pid 4242, process start 987654
  struct Case {
    const char* name;
    PidFileState pidFile;
    bool locked;
    std::optional<std::uint64_t> start;
    bool running, matches;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"no pid file", {false, {}}, false, {}, false, false, "no pid file"},
      {"empty pid file", {true, {}}, false, {}, false, false, "the pid file holds no pid"},
      {"stale pid",
       {true, 4242},
       false,
       {},
       false,
       false,
       "the pid file names 4242, which is not running"},
      {"the agent", {true, 4242}, false, 987654, true, true, ""},
      {"pid reused",
       {true, 4242},
       false,
       111,
       false,
       false,
       "the pid file names 4242, which is another process (not this agent)"},
      {"daemon before its first write", {true, 4242}, true, 111, true, false, ""},
  };
  for (const auto& c : cases) {
    const Liveness l = judgeLiveness(c.pidFile, c.locked, c.start, &rec);
    EXPECT_EQ(l.running, c.running) << c.name;
    EXPECT_EQ(l.recordMatches, c.matches) << c.name;
    EXPECT_EQ(l.why, c.why) << c.name;
  }
}

TEST(StatusCommand, AsksTheLockItselfWhateverProcLocksShows) {
  testing::ScopedSettings scoped;
  // What a PID namespace shows when the lock's creator (the launcher) is outside it.
  const std::filesystem::path proc = scoped.home().path() / "proc";
  std::filesystem::create_directories(proc);
  testing::writeFile(proc / "locks", "");
  scoped.s().procRoot = proc.string();
  const std::string pidFile = scoped.home().file("corvanel.pid");
  EXPECT_FALSE(pidFileLocked(pidFile));  // no pid file
  testing::writeFile(pidFile, "4242");
  EXPECT_FALSE(pidFileLocked(pidFile));

  // flocks belong to open file descriptions, so one of this process's own stands for the daemon.
  const auto holder = [&](int op) {
    UniqueFd fd(::open(pidFile.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), op | LOCK_NB), 0);
    return fd;
  };
  {
    const UniqueFd daemon = holder(LOCK_EX);
    EXPECT_TRUE(pidFileLocked(pidFile));
    EXPECT_TRUE(pidFileLocked(pidFile));  // asking twice leaves the lock as it was
  }
  EXPECT_FALSE(pidFileLocked(pidFile));
  {
    // Another `status` caught in the middle of its probe is no daemon.
    const UniqueFd probe = holder(LOCK_SH);
    EXPECT_FALSE(pidFileLocked(pidFile));
  }
  // The probe leaves nothing behind: the daemon's exclusive lock can be taken afterwards.
  const UniqueFd after = holder(LOCK_EX);
}

TEST(StatusCommand, HumanForm) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const AgentStatus s = sampleStatus();
  const std::int64_t now = 1'700'000'105;
  Liveness live{true, 4242, true, ""};
  EXPECT_EQ(
      formatStatus(s, live, now, "/run/corvanel/status.json"),
      "agent         running, pid 4242, daemon, since 2023-11-14 22:13:20 (105 s ago)\n"
      "version       " +
          std::string(kAgentVersion) +
          "\n"
          "config file   /etc/corvanel/corvanel.conf\n"
          "log file      /var/log/corvanel/corvanel.log\n"
          "status file   /run/corvanel/status.json, written 2023-11-14 22:15:00 (5 s ago)\n"
          "service       https://node.example/v2/\n"
          "paused        no (checked 2023-11-14 22:13:21 (104 s ago))\n"
          "last pass     2023-11-14 22:14:50 (15 s ago), took 3.2 s, 2 failure entries\n"
          "                could not fetch nginx status error\n"
          "                x\n"
          "last post     2023-11-14 22:14:55 (10 s ago), 200 OK, 48213 bytes\n"
          "next post     2023-11-14 22:15:55 (in 50 s)\n"
          "posts         7 sent, 1 failed since start\n"
          "last error    2023-11-14 22:13:55 (70 s ago), Could not send data. HTTP status: 503 "
          "Service Unavailable\n"
          "integrations  Netstat  ok (12 ms)\n"
          "              Nginx    skipped: quick test failed (3 ms)\n"
          "memory        12.3 MiB resident\n"
          "cpu           0.85 s per minute\n");

  // Paused at the service: until when, in local time.
  AgentStatus paused = s;
  paused.pause = PauseRecord{now - 30, true, now + 7200};
  EXPECT_THAT(formatStatus(paused, live, now),
              HasSubstr("paused        yes, until 2023-11-15 00:15:05 (in 7200 s); nothing is "
                        "posted meanwhile\n"));
  // A foreground agent, never posted, never checked; a status file of another version.
  AgentStatus foreground = s;
  foreground.logFile = foreground.endpoint = "";
  foreground.pause.reset();
  foreground.lastFailedPost.reset();
  foreground.version = "2.8.1";
  const std::string fg = formatStatus(foreground, live, now);
  EXPECT_THAT(fg, HasSubstr("log file      standard output (foreground)\n"));
  EXPECT_THAT(fg, HasSubstr("service       no post yet\n"));
  EXPECT_THAT(fg, HasSubstr("paused        not checked yet\n"));
  EXPECT_THAT(fg, HasSubstr("last error    none since start\n"));
  EXPECT_THAT(
      fg, HasSubstr("version       2.8.1 (this command: " + std::string(kAgentVersion) + ")\n"));

  // Stopped: the data stays, with its age, and nothing more is due.
  live = Liveness{false, 4242, false, "the pid file names 4242, which is not running"};
  const std::string stopped = formatStatus(s, live, now + 3600);
  EXPECT_THAT(stopped, HasSubstr("agent         not running: the pid file names 4242, which is "
                                 "not running\n"));
  EXPECT_THAT(stopped, HasSubstr("written 2023-11-14 22:15:00 (3605 s ago)\n"));
  EXPECT_THAT(stopped, HasSubstr("next post     none (agent not running)\n"));

  // Posts that did not get through say why.
  AgentStatus failed = s;
  failed.post = PostRecord{now, "503 Service Unavailable",
                           "Could not send data. HTTP status: 503 Service Unavailable", 10, now};
  EXPECT_THAT(formatStatus(failed, Liveness{true, 4242, true, ""}, now),
              HasSubstr("last post     2023-11-14 22:15:05 (0 s ago), 503 Service Unavailable, 10 "
                        "bytes (Could not send data. HTTP status: 503 Service Unavailable)\n"));
  failed.post = PostRecord{now, "", "NodeUrl is empty", 0, now};
  EXPECT_THAT(formatStatus(failed, Liveness{true, 4242, true, ""}, now),
              HasSubstr("last post     2023-11-14 22:15:05 (0 s ago), not posted: NodeUrl is "
                        "empty\n"));

  AgentStatus fresh;
  fresh.started = fresh.written = now;
  const std::string first = formatStatus(fresh, Liveness{true, 1, true, ""}, now);
  EXPECT_THAT(first, HasSubstr("last pass     none yet\n"));
  EXPECT_THAT(first, HasSubstr("integrations  none configured\n"));
  EXPECT_THAT(first, Not(HasSubstr("next post     none")));
}

}  // namespace
}  // namespace corvanel
