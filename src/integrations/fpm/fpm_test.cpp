// The process manager's status page decoder on the captured page and on broken ones, the URL
// setup stores, and the counter processing of one pass against a stored baseline (no HTTP here;
// the real server is exercised by the servers tests).
#include "integrations/fpm/fpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/send_data_log.h"
#include "integrations/fpm/status_page.h"
#include "support/logged_messages.h"
#include "support/status_page.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string capturedPage() {
  return testing::readFile(std::string(CORVANEL_FIXTURES) + "/fpm/status_full.json");
}

// A page with the given pool counter and processes (requests, duration, cpu, memory) texts.
std::string page(const std::string& accepted, const std::vector<std::string>& processes = {}) {
  std::string list;
  for (const std::string& p : processes) list += (list.empty() ? "" : ",") + p;
  return R"({"pool":"www","process manager":"dynamic","start time":1700000000,"start since":90,)"
         R"("accepted conn":)" +
         accepted +
         R"(,"listen queue":1,"max listen queue":2,"listen queue len":128,"idle processes":3,)"
         R"("active processes":4,"total processes":7,"max active processes":5,)"
         R"("max children reached":6,"slow requests":8,"processes":[)" +
         list + "]}";
}

std::string process(int requests, int duration, const std::string& cpu, int memory) {
  return R"({"pid":10,"state":"Idle","requests":)" + std::to_string(requests) +
         R"(,"request duration":)" + std::to_string(duration) + R"(,"last request cpu":)" + cpu +
         R"(,"last request memory":)" + std::to_string(memory) + "}";
}

TEST(FpmStatusPage, CapturedPage) {
  const auto s = parseFpmStatusPage(capturedPage());
  ASSERT_TRUE(s) << s.error().message;
  FpmStructurePure want{.Pool = "www",
                        .ProcessManager = "static",
                        .StartTime = 1797256602,
                        .StartSince = 12,
                        .AcceptedConn = 9,
                        .ListenQueue = 0,
                        .MaxListenQueue = 0,
                        .ListenQueueLen = 4096,
                        .IdleProcesses = 1,
                        .ActiveProcesses = 1,
                        .TotalProcesses = 2,
                        .MaxActiveProcesses = 1,
                        .MaxChildrenReached = 0,
                        .SlowRequests = 0};
  want.Processes = {
      {1967, "Idle", 1797256602, 12, 4, 169, "GET", "/status?json&full", 0, "-", "-", 0, 2097152},
      {1968, "Running", 1797256602, 12, 5, 139, "GET", "/status?json&full", 0, "-", "-", 0, 0}};
  EXPECT_EQ(*s, want);
}

TEST(FpmStatusPage, LenientWhereTheRulesAllow) {
  // Invalid UTF-8 in a request URI reads as U+FFFD, one per bad byte; the page stays readable.
  std::string bad = capturedPage();
  const std::string uri = R"("request uri":"\/status?json&full")";
  bad.replace(bad.find(uri), uri.size(), "\"request uri\":\"/x?\xff\xfe\xc3(\"");
  auto s = parseFpmStatusPage(bad);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Processes.at(0).RequestUri, "/x?\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD(");
  EXPECT_EQ(s->AcceptedConn, 9);

  // Names in another letter case, the last match, null keeping the default, unknown members,
  // a null process entry (a process at its defaults) and the 64-bit limits.
  s = parseFpmStatusPage(
      R"({"POOL":"a","Pool":"b","Accepted Conn":5,"accepted conn":null,"start time":null,)"
      R"("extra":{"x":[1,2]},"slow requests":9223372036854775807,"listen queue":-9223372036854775808,)"
      R"("Processes":[null,{"PID":3,"Last Request CPU":2,"last request memory":-1}]})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Pool, "b");
  EXPECT_EQ(s->AcceptedConn, 5);
  EXPECT_EQ(s->StartTime, 0);
  EXPECT_EQ(s->SlowRequests, INT64_MAX);
  EXPECT_EQ(s->ListenQueue, INT64_MIN);
  ASSERT_EQ(s->Processes.size(), 2u);
  EXPECT_EQ(s->Processes[0], FpmProcessStructurePure{});
  EXPECT_EQ(s->Processes[1].Pid, 3);
  EXPECT_EQ(s->Processes[1].LastRequestCpu, 2.0);
  EXPECT_EQ(s->Processes[1].LastRequestMemory, -1);

  s = parseFpmStatusPage(R"({"processes":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, FpmStructurePure{});
}

TEST(FpmStatusPage, WrongKindsFailThePage) {
  struct Case {
    std::string name, body, error;
  };
  const std::vector<Case> cases{
      {"empty", "", "unexpected end of JSON input"},
      {"cut short", capturedPage().substr(0, 200), "unexpected end of JSON input"},
      {"plain text page", "pool:                 www\n", ""},
      {"array", "[]", "json: cannot unmarshal array into a record"},
      {"counter as text", page("\"5\""),
       R"(json: cannot unmarshal string into field "accepted conn" of type int64)"},
      {"counter with a fraction", page("1.5"), ""},
      {"counter with an exponent", page("1e3"), ""},
      {"counter past 64 bits", page("9223372036854775808"), ""},
      {"pool as number", R"({"pool":1})", ""},
      {"processes as object", R"({"processes":{}})",
       R"(json: cannot unmarshal object into field "processes" of type []FpmProcessStructurePure)"},
      {"process as number", R"({"processes":[1]})", ""},
      {"pid as text", R"({"processes":[{"pid":"1"}]})", ""},
      {"cpu as text", R"({"processes":[{"last request cpu":"0.5"}]})", ""},
      {"memory with a fraction", R"({"processes":[{"last request memory":2.5}]})", ""},
      {"text after the page", capturedPage() + "x", ""},
  };
  for (const Case& c : cases) {
    const auto s = parseFpmStatusPage(c.body);
    ASSERT_FALSE(s) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
}

TEST(FpmSetup, StoredUri) {
  EXPECT_EQ(fpmStatusUri("http://127.0.0.1:8000/status"), "http://127.0.0.1:8000/status?json&full");
  EXPECT_EQ(fpmStatusUri("http://h/status?full&html"), "http://h/status?json&full");
  EXPECT_EQ(fpmStatusUri("http://h/status?a?b"), "http://h/status?json&full");
  EXPECT_EQ(fpmStatusUri("http://h/status?"), "http://h/status?json&full");
  EXPECT_EQ(fpmStatusUri(""), "?json&full");
}

// One pass's counter processing at a fixed clock (1,700,000,000) in a temporary home.
class FpmCounters : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;
  void SetUp() override {
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    drainSendDataLog();
  }
  void TearDown() override { drainSendDataLog(); }
  std::string storagePath() const { return integrationStoragePath(fpmIntegrationStorageFile); }
  void store(const std::string& accepted, const std::string& time) const {
    testing::writeFile(storagePath(), storage(accepted, time));
  }
  static std::string storage(const std::string& accepted, const std::string& time) {
    return "last_accepted_conn=" + accepted + "\nlast_accepted_conn_timestamp=" + time + "\n";
  }
  std::string stored() const { return testing::readFile(storagePath()); }
  static std::vector<std::string> messages() { return testing::drainLoggedMessages(1045u); }
  static Fpm skipped() {
    Fpm f;
    f.Skip = true;
    return f;
  }
  // The record of a complete pass over page(accepted, processes) before its rate and averages.
  static Fpm pool(std::int64_t accepted) {
    return Fpm{.Pool = "www",
               .ProcessManager = "dynamic",
               .StartTime = 1700000000,
               .StartSince = 90,
               .AcceptedConn = accepted,
               .ListenQueue = 1,
               .MaxListenQueue = 2,
               .ListenQueueLen = 128,
               .IdleProcesses = 3,
               .ActiveProcesses = 4,
               .TotalProcesses = 7,
               .MaxActiveProcesses = 5,
               .MaxChildrenReached = 6,
               .SlowRequests = 8};
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  const CollectionContext ctx_ = testing::contextAt(kNow);
};

TEST_F(FpmCounters, RateAndAverages) {
  struct Case {
    std::string name, accepted;
    std::vector<std::string> processes;
    std::int64_t wantRate, wantRequests, wantDuration;
    double wantCpu, wantMemory;
  };
  const std::vector<Case> cases{
      {"steady",
       "1600",
       {process(3, 100, "0.5", 1000), process(4, 201, "1.0", 2001)},
       10,
       3,
       150,
       0.75,
       1500.5},
      {"under one per second", "1059", {process(1, 1, "0.00", 0)}, 0, 1, 1, 0, 0},
      {"unchanged, no processes", "1000", {}, 0, 0, 0, 0, 0},
      // Each term is divided before it is added, so large figures do not overflow the sum.
      {"far apart",
       "9223372036854775807",
       {process(7, 0, "1e308", 0), process(0, 0, "1e308", 0)},
       static_cast<std::int64_t>(static_cast<double>(INT64_MAX - 1000) / 60),
       3,
       0,
       1e308,
       0},
  };
  for (const Case& c : cases) {
    store("1000", std::to_string(kNow - 60));
    const auto [f, error] = parseFpmStubStats(ctx_, page(c.accepted, c.processes), "unused");
    EXPECT_FALSE(error) << c.name;
    Fpm want = pool(std::stoll(c.accepted));
    want.AcceptedConnPerSecond = c.wantRate;
    want.AverageRequestsPerProcess = c.wantRequests;
    want.AverageRequestDurationPerProcess = c.wantDuration;
    want.AverageLastRequestCpuPerProcess = c.wantCpu;
    want.AverageLastRequestMemoryPerProcess = c.wantMemory;
    EXPECT_EQ(f, want) << c.name;
    EXPECT_THAT(messages(), IsEmpty()) << c.name;
    EXPECT_EQ(stored(), storage(c.accepted, std::to_string(kNow))) << c.name;
  }
}

TEST_F(FpmCounters, UnusableBaselineIsReplacedAndSkipped) {
  const std::string skipMsg = "Skipping fpm sequence to prevent false incidents";
  const std::string convCounter = "Unable to convert fpm LastAcceptedConn to int: ";
  const std::string convTime = "Unable to convert fpm LastAcceptedConnTimestamp to int: ";
  struct Case {
    std::string name, storage;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases{
      {"after setup", storage("0", "0"), {skipMsg}},
      {"counter empty", storage("", "1699999000"), {skipMsg}},
      {"time absent", "last_accepted_conn=5\n", {skipMsg}},
      // Silent: a restart lowered the counter, or a time that converts to 0 gives no interval.
      {"counter went down", storage("900", "1699999000"), {}},
      {"time written 00", storage("1", "00"), {}},
      {"same second", storage("1", std::to_string(kNow)), {skipMsg}},
      {"clock set back", storage("1", std::to_string(kNow + 30)), {skipMsg}},
      {"counter not an integer",
       storage("1x", "1699999000"),
       {convCounter + "parsing \"1x\": invalid syntax"}},
      {"both not integers",
       storage(" 2", "yesterday"),
       {convCounter + "parsing \" 2\": invalid syntax",
        convTime + "parsing \"yesterday\": invalid syntax"}},
  };
  for (const Case& c : cases) {
    testing::writeFile(storagePath(), c.storage);
    const auto [f, error] =
        parseFpmStubStats(ctx_, page("50", {process(3, 1, "0.5", 9)}), "http://unused/");
    EXPECT_FALSE(error) << c.name;
    // Nothing of the page stays in a skipped record.
    EXPECT_EQ(f, skipped()) << c.name;
    EXPECT_EQ(messages(), c.messages) << c.name;
    // The next pass measures from this one.
    EXPECT_EQ(stored(), storage("50", std::to_string(kNow))) << c.name;
  }
}

TEST_F(FpmCounters, MissingStorageStartsTheBaselineAndBadPagesSkipSilently) {
  // Missing: recreated with zeros and read as those, so this pass stores the first baseline.
  auto [f, error] = parseFpmStubStats(ctx_, page("70"), "");
  EXPECT_FALSE(error);
  EXPECT_EQ(f, skipped());
  EXPECT_THAT(messages(), ElementsAre("Skipping fpm sequence to prevent false incidents"));
  EXPECT_EQ(stored(), storage("70", std::to_string(kNow)));

  const std::string before = storage("1", "1699999000");
  for (const std::string& body :
       {std::string("<html>File not found.</html>"), page("\"71\""), page("71.5")}) {
    testing::writeFile(storagePath(), before);
    std::tie(f, error) = parseFpmStubStats(ctx_, body, "");
    EXPECT_EQ(f, skipped()) << body;
    ASSERT_TRUE(error) << body;
    EXPECT_EQ(error->message, "unable to parse Fpm status");
    EXPECT_EQ(stored(), before) << body;
    EXPECT_THAT(messages(), IsEmpty()) << body;
  }
}

// The collector on a page that answers 200 but is not the pool's status page: reported, so the
// integration does not look fine while collecting nothing.
TEST_F(FpmCounters, CollectorReportsAPageThatIsNotTheStatusPage) {
  testing::StatusPage page("/status");
  page.answer(200, "<html>File not found.</html>", "text/html");
  store("1", "1699999000");
  EXPECT_EQ(getFpmStatistics(ctx_, {page.url("?json")}), skipped());
  EXPECT_THAT(messages(), ElementsAre("answered 200, but the page is not a JSON status page: 28 "
                                      "bytes of text/html"));
}

}  // namespace
}  // namespace corvanel
