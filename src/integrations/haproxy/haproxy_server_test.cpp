// The HAProxy integration against a real haproxy started here on 127.0.0.1: set up through
// `corvanel integrate`, then collection passes (`corvanel test`, whose post to the fake node
// carries the record) with traffic through a frontend in between, each record checked against
// the statistics page the test reads from the server right after the pass.
#include "servers/haproxy_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "base/http.h"
#include "fake_service/fake_service.h"
#include "integrations/haproxy/stats_csv.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::HaproxyServer;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;
using testing::RunResult;

const std::string kSetupPrompt = "enter haproxy stats page uri (e.g. http://127.0.0.1:8404): ";
const std::string kCsvQuery = "?stats;csv;norefresh";

class HaproxyIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::findProgram("haproxy").empty())
        << "haproxy is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(haproxy_.start()) << haproxy_.log();
    std::filesystem::create_directories(home_.path() / "localstorage");
  }

  // The output after the menu and the uri prompt.
  std::string setup(const std::string& answer, bool verbose = false) {
    return integrate("11", kSetupPrompt, answer, verbose);
  }
  std::string conf() const { return home_.file("integrations/haproxy_integration.conf"); }
  std::string storagePath() const { return home_.file("localstorage/haproxy_integration"); }

  HaproxyServer haproxy_;
};

std::int64_t number(const std::map<std::string, std::string>& row, const std::string& column) {
  return std::stoll(row.at(column));
}

// Columns that move with the clock alone (seconds since an event, per-second rates over the last
// second), so two readings a moment apart may differ without any traffic.
const std::set<std::string> kClockColumns{"lastchg", "lastsess", "rate", "req_rate", "conn_rate"};

// The record's rows against the server's own page read right after it. Only the "stats"
// frontend, which served both readings, may have moved (by the test's own request).
void expectSameFigures(const json& record, const HaproxyProxies& server) {
  ASSERT_TRUE(record["proxies"].is_object()) << record.dump();
  std::set<std::string> recordProxies, serverProxies;
  for (const auto& [name, servers] : record["proxies"].items()) recordProxies.insert(name);
  for (const auto& [name, servers] : server) serverProxies.insert(name);
  EXPECT_EQ(recordProxies, serverProxies);
  for (const auto& [proxy, servers] : server) {
    for (const auto& [name, row] : servers) {
      const json& got = record["proxies"][proxy][name];
      ASSERT_TRUE(got.is_object()) << proxy << "/" << name;
      EXPECT_EQ(got.size(), row.size()) << proxy << "/" << name;
      if (proxy == "stats") continue;
      for (const auto& [column, cell] : row) {
        if (kClockColumns.contains(column)) continue;
        EXPECT_EQ(got.value(column, "<absent>"), cell) << proxy << "/" << name << " " << column;
      }
    }
  }
  // The test's reading is one request more than the collector's.
  const auto& statsRow = server.at("stats").at("FRONTEND");
  EXPECT_EQ(number(statsRow, "req_tot"),
            std::stoll(record["proxies"]["stats"]["FRONTEND"]["req_tot"].get<std::string>()) + 1);
}

TEST_F(HaproxyIntegration, SetupStoresTheCsvForm) {
  struct Case {
    std::string answer, output;
  };
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  const std::string closed = "http://127.0.0.1:" + closedPort;
  // The message, then its cause; the server's own error page is only looked at in its opening.
  const std::vector<Case> refused{
      {haproxy_.lockedUrl(),
       "could not fetch haproxy status 401 Unauthorized: the page says \"<html><body><h1>401 "
       "Unauthorized</h1>"},
      {closed + "/stats", "could not fetch haproxy status error: connection to 127.0.0.1:" +
                              closedPort + " refused\n"},
      {"file:///etc/passwd",
       "could not fetch haproxy status error: unsupported protocol scheme \"file\"\n"},
      {"",
       "could not fetch haproxy status error: no scheme: the URL must start with http:// or "
       "https://\n"},
  };
  for (const Case& c : refused) {
    const std::string output = setup(c.answer);
    EXPECT_EQ(c.output.ends_with("\n") ? output : output.substr(0, c.output.size()), c.output)
        << c.answer;
    EXPECT_FALSE(std::filesystem::exists(conf())) << c.answer;
    EXPECT_FALSE(std::filesystem::exists(storagePath())) << c.answer;
  }

  // The typed query gives way to the CSV one; trimmed; the storage file gets its one value.
  EXPECT_EQ(setup(" " + haproxy_.statsUrl() + "?x=1;csv\t"),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf()), "uri=" + haproxy_.statsUrl() + kCsvQuery + "\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_EQ(testing::readFile(storagePath()), "last_update_timestamp=0\n");

  // Any "200 OK" passes the test; the page is read only by the passes.
  EXPECT_EQ(setup(haproxy_.brokenUrl()),
            "connection established\nintegration setup was successful and config file updated\n");

  // Credentials in the uri go to the file (0600), never to the screen; the body is not shown.
  const std::string withUser = "http://watcher:s3cret@" + haproxy_.lockedUrl().substr(7);
  const std::string out = setup(withUser, true);
  EXPECT_THAT(out, HasSubstr("config:\n{Uri:http://watcher:***@127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("test status:\n200 OK\nresult:\ntrue\nconnection established\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_THAT(out, Not(HasSubstr("pxname")));
  EXPECT_EQ(testing::readFile(conf()), "uri=" + withUser + kCsvQuery + "\n");

  // The locked page through the stored credentials.
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "HAProxy")["status"], 1);
  EXPECT_EQ(data["haproxy"]["skip"], false);
  EXPECT_EQ(data["haproxy"]["proxies"]["locked"]["FRONTEND"]["svname"], "FRONTEND");
}

TEST_F(HaproxyIntegration, PassesCarryTheServersFigures) {
  ASSERT_EQ(setup(haproxy_.statsUrl()),
            "connection established\nintegration setup was successful and config file updated\n");
  // The readiness probes already count: a connection without a request is one too.
  const HaproxyProxies start = haproxy_.figures();
  const std::int64_t startRequests = number(start.at("web").at("FRONTEND"), "req_tot");
  const std::int64_t startSessions = number(start.at("app").at("BACKEND"), "stot");

  constexpr int kFirst = 6, kSecond = 10;
  haproxy_.traffic(kFirst);
  const json first = pass();
  const HaproxyProxies afterFirst = haproxy_.figures();
  EXPECT_EQ(statusEntry(first, "HAProxy")["config_status"], 1);
  EXPECT_EQ(statusEntry(first, "HAProxy")["status"], 1);
  EXPECT_EQ(first["haproxy"]["skip"], false);
  expectSameFigures(first["haproxy"], afterFirst);
  const auto& web1 = afterFirst.at("web").at("FRONTEND");
  EXPECT_EQ(number(web1, "req_tot"), startRequests + kFirst);

  haproxy_.traffic(kSecond);
  const json second = pass();
  std::string text;
  const HaproxyProxies afterSecond = haproxy_.figures(&text);
  expectSameFigures(second["haproxy"], afterSecond);
  const auto& web2 = afterSecond.at("web").at("FRONTEND");
  EXPECT_EQ(number(web2, "req_tot"), startRequests + kFirst + kSecond);
  EXPECT_EQ(number(web2, "hrsp_2xx"), number(web1, "hrsp_2xx") + kSecond);
  // Round robin: the backend's sessions are its two servers' together.
  const auto& app = afterSecond.at("app");
  EXPECT_EQ(number(app.at("BACKEND"), "stot"), startSessions + kFirst + kSecond);
  EXPECT_EQ(number(app.at("app1"), "stot") + number(app.at("app2"), "stot"),
            number(app.at("BACKEND"), "stot"));
  std::cout << "record of the second pass, web/FRONTEND:\n"
            << second["haproxy"]["proxies"]["web"]["FRONTEND"].dump()
            << "\nthe server's page read right after it:\n"
            << text;

  // The server goes away: the quick test fails and the record stays empty.
  haproxy_.stop();
  const json gone = pass();
  EXPECT_EQ(statusEntry(gone, "HAProxy")["config_status"], 1);
  EXPECT_EQ(statusEntry(gone, "HAProxy")["status"], 0);
  EXPECT_EQ(gone["haproxy"], (json{{"proxies", nullptr}, {"skip", false}}));
}

TEST_F(HaproxyIntegration, UnreadablePageSkips) {
  // A "200 OK" page that is not the statistics: the quick test passes, the CSV does not read.
  std::filesystem::create_directories(home_.path() / "integrations");
  testing::writeFile(conf(), "uri=" + haproxy_.brokenUrl() + "\n");
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "HAProxy")["status"], 1);
  EXPECT_EQ(data["haproxy"], (json{{"proxies", nullptr}, {"skip", true}}));
}

}  // namespace
}  // namespace corvanel
