// The Apache status page parser on the captured page and on edited ones, the stored URL, and
// the test and collector against a page served on loopback (the real server is exercised by the
// servers tests).
#include "integrations/apache/apache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "integrations/apache/status_page.h"
#include "support/status_page.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using Values = std::map<std::string, std::string>;

// The fields the page set, by field name.
Values setFields(const Apache& a) {
  Values out;
  for (std::size_t i = 0; i < Apache::kCount; ++i) {
    if (!a.Fields[i].empty()) out[std::string(Apache::kFields[i].name)] = a.Fields[i];
  }
  return out;
}

TEST(ApacheStatusPage, CapturedPage) {
  const Apache a = parseApacheStubStats(
      testing::readFile(std::string(CORVANEL_FIXTURES) + "/apache/status.txt"));
  EXPECT_FALSE(a.Skip);
  // Every field is on this page; GracefulWorkers and ConnsAsyncWaitIO are not in the record.
  EXPECT_EQ(setFields(a), (Values{
                              {"Ip", "127.0.0.1"},
                              {"ServerVersion", "Apache/2.4.72 (Debian)"},
                              {"ServerMPM", "event"},
                              {"ServerBuilt", "2026-12-10T05"},
                              {"CurrentTime", "Monday, 14-Dec-2026 13"},
                              {"RestartTime", "Monday, 14-Dec-2026 13"},
                              {"ParentServerConfigGeneration", "1"},
                              {"ParentServerMPMGeneration", "0"},
                              {"ServerUptimeSeconds", "37"},
                              {"ServerUptime", "37 seconds"},
                              {"Load1", "8.96"},
                              {"Load5", "5.10"},
                              {"Load15", "7.19"},
                              {"TotalAccesses", "404"},
                              {"TotalKBytes", "191"},
                              {"TotalDuration", "33"},
                              {"CPUUser", ".02"},
                              {"CPUSystem", ".15"},
                              {"CPUChildrenUser", "0"},
                              {"CPUChildrenSystem", "0"},
                              {"CPULoad", ".459459"},
                              {"Uptime", "37"},
                              {"ReqPerSec", "10.9189"},
                              {"BytesPerSec", "5286.05"},
                              {"BytesPerReq", "484.119"},
                              {"DurationPerReq", ".0816832"},
                              {"BusyWorkers", "1"},
                              {"IdleWorkers", "7"},
                              {"Processes", "1"},
                              {"Stopping", "0"},
                              {"ConnsTotal", "0"},
                              {"ConnsAsyncWriting", "0"},
                              {"ConnsAsyncKeepAlive", "0"},
                              {"ConnsAsyncClosing", "0"},
                              {"Scoreboard", "W_______"},
                          }));
}

TEST(ApacheStatusPage, LineRules) {
  struct Case {
    std::string name, body;
    Values want;
  };
  const std::vector<Case> cases{
      {"empty", "", {}},
      {"crlf and no final line end",
       "localhost\r\nLoad1: 0.5\r\nTotal Accesses: 7",
       {{"Ip", "localhost"}, {"Load1", "0.5"}, {"TotalAccesses", "7"}}},
      {"value cut at its second colon",
       "CurrentTime: Monday, 14-Dec-2026 10:11:12 UTC\nScoreboard: a:b",
       {{"CurrentTime", "Monday, 14-Dec-2026 10"}, {"Scoreboard", "a"}}},
      {"blanks around key and value, Unicode ones too",
       "  Load5 :\t 1.25 \u00a0\n\u00a0Load15: 3\n",
       {{"Load5", "1.25"}, {"Load15", "3"}}},
      {"keys match field names exactly",
       "load1: 1\nLOAD5: 2\nTotal  kBytes: 3\nTotalkBytes: 4\nCpuUser: 5\nServer MPM: worker\n",
       {{"ServerMPM", "worker"}}},
      {"Total kBytes", "Total kBytes: 9\n", {{"TotalKBytes", "9"}}},
      {"an IPv6 first line sets nothing", "::1\nLoad1: 1\n", {{"Load1", "1"}}},
      {"only the first line names the server",
       "\nlocalhost\nLoad1: 1\nstray text\n",
       {{"Load1", "1"}}},
      {"a line starting with a colon is ignored", ":Load1: 1\n", {}},
      {"an empty value", "example.org\nLoad1:\nLoad5: \n", {{"Ip", "example.org"}}},
      {"a later line wins", "Load1: 1\nLoad1: 2\nLoad1: \n", {}},
      {"unknown keys ignored", "GracefulWorkers: 0\nTLSSessionCacheStatus: x\n", {}},
      {"html",
       "<html><body><h1>It works!</h1></body></html>\n",
       {{"Ip", "<html><body><h1>It works!</h1></body></html>"}}},
  };
  for (const Case& c : cases) {
    const Apache a = parseApacheStubStats(c.body);
    EXPECT_EQ(setFields(a), c.want) << c.name;
    EXPECT_FALSE(a.Skip) << c.name;
  }
}

TEST(ApacheStatusUri, QueryReplacedByAuto) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://127.0.0.1:8000/server-status", "http://127.0.0.1:8000/server-status?auto"},
      {" \thttp://h/status?refresh=5 ", "http://h/status?auto"},
      {"http://h/status?auto", "http://h/status?auto"},
      {"http://h/status?a?b", "http://h/status?auto"},
      {"", "?auto"},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(apacheStatusUri(answer), want) << answer;
}

// A page on 127.0.0.1 at /status.
class ApacheFakePage : public ::testing::Test {
 protected:
  std::string uri() const { return page_.url("?auto"); }

  testing::QuietRuntime quiet_;
  testing::StatusPage page_{"/status"};
  const CollectionContext ctx_ = realCollectionContext();
};

TEST_F(ApacheFakePage, TestAndCollector) {
  const std::string page = "localhost\nLoad1: 0.1\nLoad5: 0.2\nBusyWorkers: 1\n";
  struct Case {
    std::string name, body;
    int code;
    TestOutcome quick, full;
    Values collected;
  };
  const TestOutcome ok{true, "connection established"};
  const auto structure = [](std::string_view page) {
    return TestOutcome{
        false,
        "apache status structure test failed: answered 200, but the page has no Load1 and "
        "Load5 lines (not a ?auto status page?): " +
            std::string(page)};
  };
  const std::vector<Case> cases{
      {"status page", page, 200, ok, ok,
       Values{{"Ip", "localhost"}, {"Load1", "0.1"}, {"Load5", "0.2"}, {"BusyWorkers", "1"}}},
      {"an older page without Load5", "localhost\nLoad1: 0.1\n", 200, ok,
       structure("21 bytes of text/plain"), Values{{"Ip", "localhost"}, {"Load1", "0.1"}}},
      {"html", "<html>It works</html>", 200, ok, structure("21 bytes of text/plain"),
       Values{{"Ip", "<html>It works</html>"}}},
      // Also what the collector meets when the page goes away after the quick test.
      {"forbidden",
       page,
       403,
       {false,
        "could not fetch apache status 403 Forbidden: the page says \"localhost Load1: 0.1 "
        "Load5: 0.2 BusyWorkers: 1\""},
       {false,
        "could not fetch apache status 403 Forbidden: the page says \"localhost Load1: 0.1 "
        "Load5: 0.2 BusyWorkers: 1\""},
       Values{}},
  };
  for (const Case& c : cases) {
    page_.answer(c.code, c.body);
    EXPECT_EQ(testApacheConnection(ctx_, {uri()}, false), c.quick) << c.name;
    EXPECT_EQ(testApacheConnection(ctx_, {uri()}, true), c.full) << c.name;
    const Apache a = getApacheStatistics(ctx_, {uri()});
    EXPECT_EQ(setFields(a), c.collected) << c.name;
    EXPECT_FALSE(a.Skip) << c.name;
  }
}

}  // namespace
}  // namespace corvanel
