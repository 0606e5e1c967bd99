// The Nginx integration against a real nginx started here on 127.0.0.1: set up through
// `corvanel integrate`, then collection passes (`corvanel test`, whose post to the fake node
// carries the record and keeps its baseline in the development home) with traffic in between,
// checked against the server's own stub status page; then the server stops and comes back.
#include "servers/nginx_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "fake_service/fake_service.h"
#include "integrations/nginx/stub_status.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using testing::NginxServer;
using ::testing::Not;
using json = nlohmann::ordered_json;
using testing::RunResult;

const std::string kSetupPrompt = "enter nginx status page uri (e.g. http://127.0.0.1:80/status): ";

class NginxIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::findProgram("nginx").empty())
        << "nginx is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(nginx_.start()) << nginx_.log();
  }

  // The output after the menu and the uri prompt.
  std::string setup(const std::string& answer, bool verbose = false) {
    return integrate("2", kSetupPrompt, answer, verbose);
  }
  std::string conf() const { return home_.file("integrations/nginx_integration.conf"); }
  std::string storagePath() const { return home_.file("localstorage/nginx_integration"); }

  struct Baseline {
    std::int64_t time = 0, accepted = 0, handled = 0, requests = 0;
  };
  Baseline stored() const {
    std::map<std::string, std::int64_t> v;
    std::ifstream in(storagePath());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
    }
    return {v["last_update_timestamp"], v["accepted"], v["handled"], v["requests"]};
  }

  // requests requests, each on a connection of its own, so they move every counter.
  void traffic(int requests) const {
    for (int i = 0; i < requests; ++i) {
      ASSERT_THAT(testing::loopbackExchange(nginx_.port(),
                                            "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Connection: close\r\n\r\n"),
                  ::testing::StartsWith("HTTP/1.1 204 No Content\r\n"));
    }
  }

  NginxServer nginx_;
};

std::int64_t n2accepted(const json& data) { return data["nginx"]["connections"]["accepted"]; }

std::vector<std::string> nginxLog(const json& data) {
  std::vector<std::string> out;
  for (const json& e : data["log"]) {
    if (e["type_id"] == 1055) out.push_back(e["message"]);
  }
  return out;
}

json record(std::int64_t active, std::int64_t accepted, std::int64_t handled, std::int64_t reading,
            std::int64_t writing, std::int64_t waiting, std::int64_t requests, bool skip) {
  return json{{"connections",
               {{"active", active},
                {"accepted", accepted},
                {"handled", handled},
                {"reading", reading},
                {"writing", writing},
                {"waiting", waiting}}},
              {"requests", requests},
              {"skip", skip}};
}

TEST_F(NginxIntegration, SetupTestsTheAnsweredPage) {
  struct Case {
    std::string answer, output;
  };
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  const std::string closed = "http://127.0.0.1:" + closedPort;
  // The message, then its cause.
  const std::vector<Case> refused{
      {nginx_.url("/html"),
       "nginx status structure test failed: answered 200, but the page is not a stub status page: "
       "35 bytes of text/html\n"},
      {nginx_.url("/other"), "could not fetch nginx status 204 No Content: an empty body\n"},
      {closed + "/status",
       "could not fetch nginx status error: connection to 127.0.0.1:" + closedPort + " refused\n"},
      {nginx_.url("/status").substr(7),
       "could not fetch nginx status error: no scheme: the URL must start with http:// or "
       "https://\n"},
      {"file:///etc/passwd",
       "could not fetch nginx status error: unsupported protocol scheme \"file\"\n"},
      {"", "could not fetch nginx status error: no URL\n"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(setup(c.answer), c.output) << c.answer;
    EXPECT_FALSE(std::filesystem::exists(conf())) << c.answer;
  }

  // In a home where the agent never ran, setup makes the local-storage directory itself.
  EXPECT_EQ(setup(nginx_.url("/status")),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf()), "uri=" + nginx_.url("/status") + "\n");
  EXPECT_EQ(testing::fileMode(home_.file("localstorage")), 0755u);

  // The uri is kept as typed, only trimmed; the storage starts at zero.
  EXPECT_EQ(setup(" \t" + nginx_.url("/status?auto") + "  "),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf()), "uri=" + nginx_.url("/status?auto") + "\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_EQ(testing::readFile(storagePath()),
            "last_update_timestamp=0\naccepted=0\nhandled=0\nrequests=0\n");

  // Credentials in the uri reach the file (0600) but never the screen.
  const std::string withUser = "http://watcher:s3cret@" + nginx_.url("/status").substr(7);
  const std::string out = setup(withUser, true);
  EXPECT_THAT(out, HasSubstr("config:\n{Uri:http://watcher:***@127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("test status:\n200 OK\ntest body:\nActive connections: "));
  EXPECT_THAT(out, HasSubstr("parsed:\n{Connections:{Active:"));
  EXPECT_THAT(out, HasSubstr("result:\ntrue\nconnection established\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_EQ(testing::readFile(conf()), "uri=" + withUser + "\n");

  // The quick test of a pass accepts any "200 OK" page; the collector then has nothing to read.
  testing::writeFile(conf(), "uri=" + nginx_.url("/html") + "\n");
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "Nginx")["status"], 1);
  EXPECT_EQ(data["nginx"], record(0, 0, 0, 0, 0, 0, 0, true));
}

TEST_F(NginxIntegration, PassesFollowTheServer) {
  std::filesystem::create_directories(home_.path() / "localstorage");
  ASSERT_EQ(setup(nginx_.url("/status")),
            "connection established\nintegration setup was successful and config file updated\n");

  // First pass: the baseline only. Each pass GETs the page twice (quick test, collector), and
  // the collector's own request is in the figures it reads.
  const StubStatus before = nginx_.status();
  const json first = pass();
  const StubStatus after = nginx_.status();
  EXPECT_EQ(statusEntry(first, "Nginx")["config_status"], 1);
  EXPECT_EQ(statusEntry(first, "Nginx")["status"], 1);
  EXPECT_EQ(first["nginx"], record(0, 0, 0, 0, 0, 0, 0, true));
  EXPECT_THAT(nginxLog(first),
              ::testing::ElementsAre("Skipping nginx sequence to prevent false incidents"));
  const Baseline b1 = stored();
  EXPECT_EQ(b1.requests, before.Requests + 2);
  EXPECT_GE(b1.accepted, before.Accepted);
  EXPECT_LE(b1.accepted, after.Accepted);

  // Second pass, a later second, after known traffic.
  constexpr int kTraffic = 40;
  waitPast(b1.time);
  traffic(kTraffic);
  const StubStatus ahead = nginx_.status();
  const json second = pass();
  const StubStatus behind = nginx_.status();
  const Baseline b2 = stored();
  std::cout << "record of the second pass:\n"
            << second["nginx"].dump() << "\nits baseline: " << b1.time << " " << b1.accepted << " "
            << b1.handled << " " << b1.requests << ", stored by it: " << b2.time << " "
            << b2.accepted << " " << b2.handled << " " << b2.requests << "\n";
  ASSERT_GT(b2.time, b1.time);
  EXPECT_EQ(b2.requests, ahead.Requests + 2);
  // Each traffic request came on its own connection; the test's reads and the pass may reuse.
  EXPECT_GE(b2.accepted - b1.accepted, kTraffic);
  EXPECT_LE(b2.accepted - b1.accepted, kTraffic + 4);
  EXPECT_GE(n2accepted(second), kTraffic / static_cast<std::int64_t>(b2.time - b1.time));
  EXPECT_GE(b2.accepted, ahead.Accepted);
  EXPECT_LE(b2.accepted, behind.Accepted);
  EXPECT_GE(b2.handled, ahead.Handled);
  EXPECT_LE(b2.handled, behind.Handled);
  // What happened between the two readings: the test's read after the first pass, the
  // traffic, the read before the second, and the second pass's quick test and collector.
  EXPECT_EQ(b2.requests - b1.requests, 1 + kTraffic + 1 + 2);
  const double seconds = static_cast<double>(b2.time - b1.time);
  const json& n = second["nginx"];
  EXPECT_EQ(n["skip"], false);
  EXPECT_EQ(n["requests"], static_cast<std::int64_t>((b2.requests - b1.requests) / seconds));
  EXPECT_EQ(n["connections"]["accepted"],
            static_cast<std::int64_t>((b2.accepted - b1.accepted) / seconds));
  EXPECT_EQ(n["connections"]["handled"],
            static_cast<std::int64_t>((b2.handled - b1.handled) / seconds));
  EXPECT_GE(n["requests"].get<std::int64_t>(), 1);
  // Gauges as read: at least the collector's own connection, busy writing its answer.
  const std::int64_t active = n["connections"]["active"];
  EXPECT_GE(active, 1);
  EXPECT_LE(active, std::max(ahead.Active, behind.Active) + 1);
  EXPECT_GE(n["connections"]["writing"].get<std::int64_t>(), 1);
  EXPECT_LE(n["connections"]["writing"].get<std::int64_t>(), active);
  EXPECT_GE(n["connections"]["reading"].get<std::int64_t>(), 0);
  EXPECT_GE(n["connections"]["waiting"].get<std::int64_t>(), 0);
  EXPECT_TRUE(nginxLog(second).empty());

  // The server goes away: the quick test fails, the collector does not run, the baseline stays.
  EXPECT_EQ(nginx_.stop(), "exit status 0");
  const json gone = pass();
  EXPECT_EQ(statusEntry(gone, "Nginx")["config_status"], 1);
  EXPECT_EQ(statusEntry(gone, "Nginx")["status"], 0);
  EXPECT_EQ(gone["nginx"], record(0, 0, 0, 0, 0, 0, 0, false));
  EXPECT_EQ(stored().requests, b2.requests);
  EXPECT_TRUE(nginxLog(gone).empty());

  // Back with fresh counters, lower than the stored ones: no rates, the new baseline kept.
  ASSERT_TRUE(nginx_.start()) << nginx_.log();
  waitPast(b2.time);
  const json back = pass();
  const Baseline b4 = stored();
  EXPECT_LT(b4.requests, b2.requests);
  EXPECT_GT(b4.time, b2.time);
  EXPECT_EQ(back["nginx"]["skip"], false);
  EXPECT_EQ(back["nginx"]["requests"], 0);
  EXPECT_EQ(back["nginx"]["connections"]["accepted"], 0);
  EXPECT_EQ(back["nginx"]["connections"]["handled"], 0);
  EXPECT_GE(back["nginx"]["connections"]["active"].get<std::int64_t>(), 1);
}

}  // namespace
}  // namespace corvanel
