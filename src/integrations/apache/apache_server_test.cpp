// The Apache integration against a real apache2 started here on 127.0.0.1 with a private
// configuration: set up through `corvanel integrate`, then collection passes (`corvanel test`,
// whose post to the fake node carries the record) with traffic in between, each record checked
// against the server's own status page read just before and just after the pass.
#include "servers/apache_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "fake_service/fake_service.h"
#include "integrations/apache/status_page.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::ApacheServer;
using ::testing::HasSubstr;
using testing::kApache;
using ::testing::Not;
using json = nlohmann::ordered_json;
using testing::RunResult;

const std::string kSetupPrompt =
    "enter apache status page uri (e.g. http://127.0.0.1:8000/status): ";

class ApacheIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kApache))
        << "apache2 is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(apache_.start()) << apache_.log();
  }

  // The output after the menu and the uri prompt.
  std::string setup(const std::string& answer, bool verbose = false) {
    return integrate("3", kSetupPrompt, answer, verbose);
  }
  std::string conf() const { return home_.file("integrations/apache_integration.conf"); }

  // requests requests for a missing page, each on a connection of its own.
  void traffic(int requests) const {
    for (int i = 0; i < requests; ++i) {
      ASSERT_THAT(testing::loopbackExchange(apache_.port(),
                                            "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Connection: close\r\n\r\n"),
                  ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
    }
  }

  ApacheServer apache_;
};

std::int64_t number(const json& record, const char* key) {
  return std::stoll(record[key].get<std::string>());
}
std::int64_t number(const Apache& page, const char* key) { return std::stoll(*page.field(key)); }

TEST_F(ApacheIntegration, SetupTestsTheAnsweredPage) {
  struct Case {
    std::string answer, output;
  };
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  const std::string closed = "http://127.0.0.1:" + closedPort;
  // The message, then its cause; the server's own error page is only looked at in its opening.
  const std::vector<Case> refused{
      {apache_.url("/page.html"),
       "apache status structure test failed: answered 200, but the page has no Load1 and Load5 "
       "lines (not a ?auto status page?): 44 bytes without a content type\n"},
      {apache_.url("/missing"),
       "could not fetch apache status 404 Not Found: the page says \"<!DOCTYPE HTML"},
      {closed + "/server-status",
       "could not fetch apache status error: connection to 127.0.0.1:" + closedPort + " refused\n"},
      // "?auto" is all there is.
      {"",
       "could not fetch apache status error: no scheme: the URL must start with http:// or "
       "https://\n"},
  };
  for (const Case& c : refused) {
    const std::string output = setup(c.answer);
    EXPECT_EQ(c.output.ends_with("\n") ? output : output.substr(0, c.output.size()), c.output)
        << c.answer;
    EXPECT_FALSE(std::filesystem::exists(conf())) << c.answer;
  }

  // The query is replaced by "?auto"; there is no storage file.
  EXPECT_EQ(setup(" \t" + apache_.url("/server-status?refresh=5") + "  "),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf()), "uri=" + apache_.url("/server-status?auto") + "\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(home_.file("localstorage/apache_integration")));

  // Credentials in the uri reach the file (0600) but never the screen.
  const std::string withUser = "http://watcher:s3cret@" + apache_.url("/server-status").substr(7);
  const std::string out = setup(withUser, true);
  EXPECT_THAT(out, HasSubstr("config:\n{Uri:http://watcher:***@127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("test status:\n200 OK\ntest body:\n127.0.0.1\nServerVersion: "));
  EXPECT_THAT(out, HasSubstr("parsed:\n{Ip:127.0.0.1 ServerVersion:Apache/"));
  EXPECT_THAT(out, HasSubstr("result:\ntrue\nconnection established\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_EQ(testing::readFile(conf()), "uri=" + withUser + "?auto\n");

  // The quick test of a pass accepts any "200 OK" page; the collector copies what it finds.
  testing::writeFile(conf(), "uri=" + apache_.url("/page.html") + "\n");
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "Apache")["status"], 1);
  EXPECT_EQ(data["apache"]["ip"], "<html><body><h1>It works</h1></body></html>");
  EXPECT_EQ(data["apache"]["load_1"], "");
  EXPECT_EQ(data["apache"]["skip"], false);
}

TEST_F(ApacheIntegration, PassesFollowTheServer) {
  ASSERT_EQ(setup(apache_.url("/server-status")),
            "connection established\nintegration setup was successful and config file updated\n");

  // Each pass GETs the page twice (quick test, collector); a request is counted once answered,
  // so the collector's figures lie between the test's two readings around the pass.
  std::vector<std::int64_t> accesses;
  for (const int load : {0, 30}) {
    traffic(load);
    const Apache before = apache_.status();
    const json data = pass();
    const Apache after = apache_.status();
    const json& a = data["apache"];
    std::cout << "record of the pass:\n" << a.dump() << "\n";
    EXPECT_EQ(statusEntry(data, "Apache")["config_status"], 1);
    EXPECT_EQ(statusEntry(data, "Apache")["status"], 1);
    EXPECT_EQ(a["skip"], false);
    ASSERT_EQ(a.size(), Apache::kCount + 1);
    // Fixed for the server's life: as the server itself shows them.
    for (const char* key : {"ip", "server_version", "server_mpm", "server_built", "restart_time",
                            "parent_server_config_generation", "parent_server_mpm_generation"}) {
      EXPECT_EQ(a[key], *before.field(key)) << key;
    }
    EXPECT_EQ(a["ip"], "127.0.0.1");
    EXPECT_EQ(a["server_mpm"], "event");
    EXPECT_EQ(a["scoreboard"].get<std::string>().size(), before.field("scoreboard")->size());
    // Counters and the clock move only forward between the two readings.
    for (const char* key : {"total_accesses", "total_k_bytes", "server_uptime_seconds", "uptime"}) {
      EXPECT_GE(number(a, key), number(before, key)) << key;
      EXPECT_LE(number(a, key), number(after, key)) << key;
    }
    // Before it: at least the test's first reading and the quick test were answered.
    EXPECT_GE(number(a, "total_accesses"), number(before, "total_accesses") + 1);
    EXPECT_GE(number(a, "busy_workers"), 1);  // the collector's own request
    EXPECT_EQ(number(a, "busy_workers") + number(a, "idle_workers"), 8);
    EXPECT_EQ(a["processes"], "1");
    for (const char* key : {"load_1", "load_5", "load_15", "cpu_user", "req_per_sec", "conns_total",
                            "conns_async_keep_alive"}) {
      EXPECT_NE(a[key], "") << key;
    }
    accesses.push_back(number(a, "total_accesses"));
  }
  // The second pass saw the traffic, the test's reads and the first pass's requests.
  EXPECT_GE(accesses[1] - accesses[0], 30 + 3);

  // The server goes away: the quick test fails, the collector does not run.
  EXPECT_EQ(apache_.stop(), "exit status 0");
  const json gone = pass();
  EXPECT_EQ(statusEntry(gone, "Apache")["config_status"], 1);
  EXPECT_EQ(statusEntry(gone, "Apache")["status"], 0);
  for (const auto& [key, value] : gone["apache"].items()) {
    EXPECT_EQ(value, key == "skip" ? json(false) : json("")) << key;
  }
}

}  // namespace
}  // namespace corvanel
