// The process manager integration against a real php-fpm pool started here behind a real nginx
// (fastcgi_pass on 127.0.0.1): set up through `corvanel integrate`, then collection passes
// (`corvanel test`, whose post to the fake node carries the record and keeps its baseline in the
// development home) with traffic in between, checked against the pool's own status page; then
// the pool restarts with fresh counters.
#include "servers/fpm_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "fake_service/fake_service.h"
#include "integrations/fpm/status_page.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::fpmProgram;
using testing::FpmServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::ordered_json;
using testing::RunResult;

const std::string kSetupPrompt = "enter fpm status page uri (e.g. http://127.0.0.1:8000/status): ";

class FpmIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fpmProgram().empty())
        << "php-fpm is not installed; scripts/setup-tests.sh installs it";
    ASSERT_FALSE(testing::findProgram("nginx").empty())
        << "nginx is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(fpm_.start()) << fpm_.log();
    std::filesystem::create_directories(home_.path() / "localstorage");
    // Setup wants "start since" above 0: the pool must be at least a second old.
    waitPast(fpm_.status().StartTime);
  }

  // The output after the menu and the uri prompt.
  std::string setup(const std::string& answer, bool verbose = false) {
    return integrate("5", kSetupPrompt, answer, verbose);
  }
  std::string conf() const { return home_.file("integrations/fpm_integration.conf"); }
  std::string storagePath() const { return home_.file("localstorage/fpm_integration"); }

  struct Baseline {
    std::int64_t accepted = 0, time = 0;
  };
  Baseline stored() const {
    std::map<std::string, std::int64_t> v;
    std::ifstream in(storagePath());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
    }
    return {v["last_accepted_conn"], v["last_accepted_conn_timestamp"]};
  }

  // count pings, each on a connection of its own, each one a request the pool accepts.
  void traffic(int count) const {
    for (int i = 0; i < count; ++i) {
      ASSERT_THAT(testing::loopbackExchange(fpm_.port(),
                                            "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Connection: close\r\n\r\n"),
                  ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    }
  }

  FpmServer fpm_;
};

std::vector<std::string> fpmLog(const json& data) {
  std::vector<std::string> out;
  for (const json& e : data["log"]) {
    if (e["type_id"] == 1045) out.push_back(e["message"]);
  }
  return out;
}

std::int64_t requestsSum(const FpmStructurePure& s) {
  std::int64_t sum = 0;
  for (const auto& p : s.Processes) sum += p.Requests;
  return sum;
}

// The payload record of a pass that produced nothing.
json emptyRecord(bool skip) {
  json r = json::object();
  r["pool"] = "";
  r["process_manager"] = "";
  for (const char* k :
       {"start_time", "start_since", "accepted_conn", "accepted_conn_per_second", "listen_queue",
        "max_listen_queue", "listen_queue_len", "idle_processes", "active_processes",
        "total_processes", "max_active_processes", "max_children_reached", "slow_requests",
        "average_requests_per_process", "average_request_duration_per_process",
        "average_last_request_cpu_per_process", "average_last_request_memory_per_process"}) {
    r[k] = 0;
  }
  r["skip"] = skip;
  return r;
}

TEST_F(FpmIntegration, SetupTestsTheAnsweredPage) {
  struct Case {
    std::string answer, output;
  };
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  const std::string closed = "http://127.0.0.1:" + closedPort;
  // The message, then its cause.
  const std::vector<Case> refused{
      {fpm_.url("/html"),
       "fpm status structure test failed: answered 200, but the page is not a JSON status page: "
       "35 bytes of text/html\n"},
      {fpm_.url("/nostart"), "fpm status structure test failed: the page gives no start time\n"},
      {fpm_.url("/other"), "could not fetch fpm status 204 No Content: an empty body\n"},
      {closed + "/status",
       "could not fetch fpm status error: connection to 127.0.0.1:" + closedPort + " refused\n"},
      {"",
       "could not fetch fpm status error: no scheme: the URL must start with http:// or "
       "https://\n"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(setup(c.answer), c.output) << c.answer;
    EXPECT_FALSE(std::filesystem::exists(conf())) << c.answer;
  }

  // The typed query is replaced by the one the collector reads; the storage starts at zero.
  EXPECT_EQ(setup(" " + fpm_.url("/status?html&full") + "\t"),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf()), "uri=" + fpm_.url("/status?json&full") + "\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_EQ(testing::readFile(storagePath()),
            "last_accepted_conn=0\nlast_accepted_conn_timestamp=0\n");

  // Credentials in the uri reach the file (0600) but never the screen.
  const std::string withUser = "http://watcher:s3cret@" + fpm_.url("/status").substr(7);
  const std::string out = setup(withUser, true);
  EXPECT_THAT(out, HasSubstr("config:\n{Uri:http://watcher:***@127.0.0.1:"));
  EXPECT_THAT(out, HasSubstr("test status:\n200 OK\ntest body:\n{\"pool\":\"www\""));
  EXPECT_THAT(out, HasSubstr("parsed:\n{Pool:www ProcessManager:static StartTime:"));
  EXPECT_THAT(out, HasSubstr(" SlowRequests:0 Processes:[{Pid:"));
  EXPECT_THAT(out, HasSubstr(" RequestUri:/status?json&full ContentLength:0 User:- Script:- "
                             "LastRequestCpu:0 LastRequestMemory:"));
  EXPECT_THAT(out, HasSubstr("result:\ntrue\nconnection established\n"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_EQ(testing::readFile(conf()), "uri=" + withUser + "?json&full\n");

  // A page without start figures fails setup but passes the quick test of a pass.
  testing::writeFile(conf(), "uri=" + fpm_.url("/nostart?json&full") + "\n");
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "Fpm")["config_status"], 1);
  EXPECT_EQ(statusEntry(data, "Fpm")["status"], 1);
  EXPECT_EQ(data["fpm"], emptyRecord(true));
}

TEST_F(FpmIntegration, PassesFollowThePool) {
  ASSERT_EQ(setup(fpm_.url("/status")),
            "connection established\nintegration setup was successful and config file updated\n");

  // First pass: the baseline only. Each pass makes two requests (quick test, collector), and
  // the collector's own request is in the counter it reads.
  const FpmStructurePure before = fpm_.status();
  const json first = pass();
  EXPECT_EQ(statusEntry(first, "Fpm")["config_status"], 1);
  EXPECT_EQ(statusEntry(first, "Fpm")["status"], 1);
  EXPECT_EQ(first["fpm"], emptyRecord(true));
  EXPECT_THAT(fpmLog(first),
              ::testing::ElementsAre("Skipping fpm sequence to prevent false incidents"));
  const Baseline b1 = stored();
  EXPECT_EQ(b1.accepted, before.AcceptedConn + 2);

  // Second pass, a later second, after known traffic.
  constexpr int kTraffic = 30;
  waitPast(b1.time);
  traffic(kTraffic);
  const FpmStructurePure ahead = fpm_.status();
  const json second = pass();
  const FpmStructurePure behind = fpm_.status();
  const Baseline b2 = stored();
  const json& f = second["fpm"];
  std::cout << "record of the second pass:\n"
            << f.dump() << "\nits baseline: " << b1.accepted << " at " << b1.time
            << ", stored by it: " << b2.accepted << " at " << b2.time << "\n";
  ASSERT_GT(b2.time, b1.time);
  // Between the two: the traffic, the read before this pass, and its quick test and collector.
  EXPECT_EQ(b2.accepted - b1.accepted, kTraffic + 1 + 2);
  EXPECT_EQ(f["accepted_conn"], ahead.AcceptedConn + 2);
  EXPECT_EQ(f["accepted_conn"], b2.accepted);
  EXPECT_EQ(behind.AcceptedConn, b2.accepted + 1);
  const double seconds = static_cast<double>(b2.time - b1.time);
  EXPECT_EQ(f["accepted_conn_per_second"],
            static_cast<std::int64_t>((b2.accepted - b1.accepted) / seconds));
  EXPECT_GE(f["accepted_conn_per_second"].get<std::int64_t>(), 1);
  EXPECT_EQ(f["skip"], false);
  // The pool's own figures, as the page gave them around the pass.
  EXPECT_EQ(f["pool"], "www");
  EXPECT_EQ(f["process_manager"], "static");
  EXPECT_EQ(f["start_time"], ahead.StartTime);
  EXPECT_GE(f["start_since"].get<std::int64_t>(), ahead.StartSince);
  EXPECT_LE(f["start_since"].get<std::int64_t>(), behind.StartSince);
  EXPECT_EQ(f["total_processes"], 2);
  EXPECT_EQ(f["idle_processes"].get<std::int64_t>() + f["active_processes"].get<std::int64_t>(), 2);
  EXPECT_GE(f["active_processes"].get<std::int64_t>(), 1);  // the collector's own request
  EXPECT_EQ(f["listen_queue_len"], ahead.ListenQueueLen);
  EXPECT_EQ(f["max_children_reached"], ahead.MaxChildrenReached);
  EXPECT_EQ(f["slow_requests"], 0);
  // The children counted the pass's two requests too; each started its count on arrival.
  EXPECT_EQ(f["average_requests_per_process"],
            static_cast<std::int64_t>((requestsSum(ahead) + 2) / 2.0));
  EXPECT_EQ(requestsSum(behind), requestsSum(ahead) + 3);
  EXPECT_GE(f["average_request_duration_per_process"].get<std::int64_t>(), 0);
  EXPECT_GE(f["average_last_request_cpu_per_process"].get<double>(), 0);
  EXPECT_GE(f["average_last_request_memory_per_process"].get<double>(), 0);
  EXPECT_THAT(fpmLog(second), IsEmpty());

  // The pool goes away: the quick test fails (a gateway error), the collector does not run.
  EXPECT_EQ(fpm_.stopPool(), "exit status 0");
  const json gone = pass();
  EXPECT_EQ(statusEntry(gone, "Fpm")["config_status"], 1);
  EXPECT_EQ(statusEntry(gone, "Fpm")["status"], 0);
  EXPECT_EQ(gone["fpm"], emptyRecord(false));
  EXPECT_EQ(stored().accepted, b2.accepted);

  // Back with a fresh counter, lower than the stored one: skipped silently, the new one kept.
  ASSERT_TRUE(fpm_.startPool()) << fpm_.log();
  waitPast(b2.time);
  const json back = pass();
  const Baseline b4 = stored();
  EXPECT_LT(b4.accepted, b2.accepted);
  EXPECT_GT(b4.time, b2.time);
  EXPECT_EQ(back["fpm"], emptyRecord(true));
  EXPECT_THAT(fpmLog(back), IsEmpty());
}

}  // namespace
}  // namespace corvanel
