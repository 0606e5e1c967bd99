// The RabbitMQ integration against a real broker started here: rabbitmq-server with the
// management plugin, its node name, data, logs, cookie, configuration and every port (AMQP,
// distribution, management, and an epmd of its own) private to the test and on 127.0.0.1. Set up
// through `corvanel integrate`, then collection passes (`corvanel test`) with messages published
// in between, each record checked against the management API's own answers around the pass.
#include "servers/rabbitmq_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using testing::kRabbitmqBroker;
using ::testing::Not;
using testing::RabbitmqBroker;
using json = nlohmann::ordered_json;

const std::string kUriPrompt = "enter rabbitmq management uri (e.g. http://127.0.0.1:15672): ";
const std::string kPrompts = "enter rabbitmq user: enter rabbitmq password: ";
const std::string kSetUp =
    "connection established\nintegration setup was successful and config file updated\n";

class RabbitmqIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kRabbitmqBroker.c_str(), X_OK), 0)
        << "rabbitmq-server is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(broker_.start()) << broker_.log();
  }

  std::string setup(const std::string& uri, const std::string& user, const std::string& password,
                    bool verbose = false) {
    return integrate("15", kUriPrompt, uri + "\n" + user + "\n" + password, verbose);
  }
  std::string conf() const { return home_.file("integrations/rabbitmq_integration.conf"); }
  std::string storagePath() const { return home_.file("localstorage/rabbitmq_integration"); }
  std::int64_t storedTime() const {
    const std::string text = testing::readFile(storagePath());
    return std::stoll(text.substr(text.find('=') + 1));
  }

  void expectCreated(const HttpResponse& r) const {
    EXPECT_THAT(r.status, ::testing::AnyOf("201 Created", "204 No Content")) << r.body;
  }
  // Publishes count messages of payload to queue through the default exchange.
  void publish(const std::string& queue, const std::string& payload, int count) const {
    for (int i = 0; i < count; ++i) {
      const HttpResponse r = broker_.api("POST", "/api/exchanges/%2F/amq.default/publish",
                                         json{{"properties", json::object()},
                                              {"routing_key", queue},
                                              {"payload", payload},
                                              {"payload_encoding", "string"}}
                                             .dump());
      ASSERT_EQ(r.status, "200 OK") << r.body;
      ASSERT_EQ(json::parse(r.body)["routed"], true);
    }
  }
  // The broker's own queue, once its statistics show messages messages.
  json queueOnceItShows(std::int64_t messages) const {
    json q;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      q = broker_.apiJson("/api/queues/%2F/work");
      if (q.contains("messages") && q["messages"] == messages) return q;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "queue statistics never showed " << messages << " messages: " << q.dump();
    return q;
  }

  static std::vector<std::string> rabbitLog(const json& data) {
    std::vector<std::string> out;
    for (const json& e : data["log"]) {
      if (e["type_id"] == 1100) out.push_back(e["message"]);
    }
    return out;
  }

  RabbitmqBroker broker_;
};

TEST_F(RabbitmqIntegration, SetupAndPassesFollowTheBroker) {
  expectCreated(
      broker_.api("PUT", "/api/users/watcher", R"({"password":"w4tch:1","tags":"monitoring"})"));
  // The lists of exchanges and queues show only the virtual hosts the user may access.
  expectCreated(broker_.api("PUT", "/api/permissions/%2F/watcher",
                            R"({"configure":"","write":"","read":".*"})"));
  expectCreated(broker_.api("PUT", "/api/queues/%2F/work", R"({"durable":false})"));

  // Refused answers write nothing.
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  const std::string closed = "http://127.0.0.1:" + closedPort;
  struct Refusal {
    std::string uri, user, password, output;
  };
  // The message, then its cause; the broker's own error body is only looked at in its opening.
  const std::string unauthorized =
      "could not fetch rabbitmq stats 401 Unauthorized: the page says "
      "\"{\"error\":\"not_authorized\"";
  const std::vector<Refusal> refusals{
      {broker_.uri(), "watcher", "wrong", unauthorized},
      {broker_.uri(), "nobody", "w4tch:1", unauthorized},
      {closed, "watcher", "w4tch:1",
       "could not fetch rabbitmq stats error: connection to 127.0.0.1:" + closedPort +
           " refused\n"},
      {broker_.uri() + "/api", "watcher", "w4tch:1",
       "could not fetch rabbitmq stats 404 Not Found: the page says \""},
  };
  for (const Refusal& r : refusals) {
    const std::string output = setup(r.uri, r.user, r.password);
    const std::string want = kPrompts + r.output;
    EXPECT_EQ(r.output.ends_with("\n") ? output : output.substr(0, want.size()), want)
        << r.uri << " " << r.user;
    EXPECT_FALSE(std::filesystem::exists(conf()));
  }

  // Stored without the query and one trailing "/"; the password never on the screen.
  std::filesystem::create_directories(home_.path() / "localstorage");
  const std::string out = setup(" " + broker_.uri() + "/?vhost=%2F ", "watcher", "w4tch:1", true);
  EXPECT_THAT(out, HasSubstr("config:\n{Uri:" + broker_.uri() + " Username:watcher}\n"));
  EXPECT_THAT(out, HasSubstr("test status:\n200 OK\ntest body:\n{\"management_version\":"));
  EXPECT_THAT(out, HasSubstr("parsed:\n{\"churn_rates\":"));
  EXPECT_THAT(out, HasSubstr("result:\ntrue\n" + kSetUp));
  EXPECT_THAT(out, Not(HasSubstr("w4tch")));
  EXPECT_EQ(testing::readFile(conf()),
            "uri=" + broker_.uri() + "\nusername=watcher\npassword=w4tch:1\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_EQ(testing::readFile(storagePath()), "last_update_timestamp=0\n");

  // First pass after setup: age 60, figures at once (the broker computes the rates).
  publish("work", "hello", 3);
  json q3 = queueOnceItShows(3);
  json first = pass();
  EXPECT_EQ(statusEntry(first, "RabbitMQ")["config_status"], 1);
  EXPECT_EQ(statusEntry(first, "RabbitMQ")["status"], 1);
  EXPECT_TRUE(rabbitLog(first).empty()) << first["log"].dump();
  json r1 = first["rabbitmq"];
  EXPECT_EQ(r1["skip"], false);
  EXPECT_EQ(r1["queues"]["work"]["messages"], q3["messages"]);
  EXPECT_EQ(r1["queues"]["work"]["message_bytes"], 15);
  const std::int64_t t1 = storedTime();

  // More messages, a later second: the record against the broker's answers around the pass.
  waitPast(t1);
  publish("work", "a longer message", 5);
  json before = queueOnceItShows(8);
  json overviewBefore = broker_.apiJson("/api/overview");
  json second = pass();
  json after = broker_.apiJson("/api/queues/%2F/work");
  json exchanges = broker_.apiJson("/api/exchanges");
  json nodes = broker_.apiJson("/api/nodes");
  json r2 = second["rabbitmq"];
  std::cout << "record of the second pass:\n"
            << r2.dump() << "\nthe broker's queue before the pass:\n"
            << before.dump() << "\nand after it:\n"
            << after.dump() << "\n";
  EXPECT_GT(storedTime(), t1);
  EXPECT_EQ(statusEntry(second, "RabbitMQ")["status"], 1);
  EXPECT_TRUE(rabbitLog(second).empty()) << second["log"].dump();
  ASSERT_EQ(r2["skip"], false);

  json q = r2["queues"]["work"];
  for (const char* k : {"messages", "messages_ready", "message_bytes", "message_bytes_ready",
                        "messages_unacknowledged", "consumers", "vhost", "node", "type"}) {
    EXPECT_EQ(q[k], before[k]) << k;
    EXPECT_EQ(q[k], after[k]) << k;
  }
  EXPECT_EQ(q["message_bytes"], 3 * 5 + 5 * 16);
  EXPECT_EQ(q["node"], broker_.nodeName());
  EXPECT_TRUE(q["messages_ready_details"].contains("rate")) << q.dump();
  EXPECT_EQ(r2["queues"].size(), 1u);

  // Every exchange of the broker, the default one under "/.direct".
  std::vector<std::string> want;
  for (json e : exchanges) {
    const std::string name = e["name"];
    want.push_back(e["vhost"].get<std::string>() + "." +
                   (name.empty() ? e["type"].get<std::string>() : name));
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& [k, v] : r2["exchanges"].items()) got.push_back(k);
  EXPECT_EQ(got, want);
  EXPECT_THAT(got, ::testing::Contains("/.direct"));
  EXPECT_EQ(r2["exchanges"]["/.direct"]["type"], "direct");
  EXPECT_TRUE(r2["exchanges"]["/.direct"]["message_stats"].contains("publish_in_details"));

  ASSERT_EQ(nodes.size(), 1u);
  json node = r2["nodes"][broker_.nodeName()];
  for (const char* k : {"name", "type", "fd_total", "proc_total", "sockets_total"}) {
    EXPECT_EQ(node[k], nodes[0][k]) << k;
  }
  EXPECT_GT(node["mem_used"].get<double>(), 0);
  EXPECT_GT(node["uptime"].get<double>(), 0);

  json o = r2["overview"];
  EXPECT_EQ(o["management_version"], overviewBefore["management_version"]);
  EXPECT_EQ(o["node"], broker_.nodeName());
  EXPECT_EQ(o["object_totals"]["queues"], 1);
  EXPECT_EQ(o["object_totals"]["exchanges"], overviewBefore["object_totals"]["exchanges"]);
  for (const char* k :
       {"contexts", "product_name", "exchange_types", "rates_mode", "sample_retention_policies",
        "statistics_db_event_queue", "erlang_full_version"}) {
    EXPECT_FALSE(o.contains(k)) << k;
  }
  // Messages published through the management API use no AMQP connection.
  EXPECT_EQ(r2["sent_octets"], 0);
  EXPECT_EQ(r2["received_octets"], 0);

  // A missing storage file (as at the start of every agent run) is recreated and skips a pass.
  std::filesystem::remove(storagePath());
  json recreated = pass();
  EXPECT_EQ(statusEntry(recreated, "RabbitMQ")["status"], 1);
  EXPECT_EQ(recreated["rabbitmq"]["skip"], true);
  EXPECT_EQ(recreated["rabbitmq"]["queues"], nullptr);
  EXPECT_THAT(rabbitLog(recreated),
              ::testing::ElementsAre("unable to parse rabbitmq storage file: missing"));
  EXPECT_EQ(testing::readFile(storagePath()), "last_update_timestamp=0\n");
  json afterRecreated = pass();
  EXPECT_EQ(afterRecreated["rabbitmq"]["skip"], false);
  EXPECT_EQ(afterRecreated["rabbitmq"]["queues"]["work"]["messages"], 8);

  // The password changed at the broker: the quick test fails, the collector does not run.
  expectCreated(
      broker_.api("PUT", "/api/users/watcher", R"({"password":"changed","tags":"monitoring"})"));
  const std::int64_t t2 = storedTime();
  json refused = pass();
  EXPECT_EQ(statusEntry(refused, "RabbitMQ")["config_status"], 1);
  EXPECT_EQ(statusEntry(refused, "RabbitMQ")["status"], 0);
  EXPECT_EQ(refused["rabbitmq"], (json{{"overview", nullptr},
                                       {"exchanges", nullptr},
                                       {"nodes", nullptr},
                                       {"queues", nullptr},
                                       {"sent_octets", 0},
                                       {"received_octets", 0},
                                       {"skip", false}}));
  EXPECT_EQ(storedTime(), t2);

  // The broker stops cleanly; then nothing answers and no pass stalls.
  EXPECT_EQ(broker_.stop(), "exit status 0");
  testing::writeFile(conf(), "uri=" + broker_.uri() + "\nusername=watcher\npassword=w4tch:1\n");
  const auto start = std::chrono::steady_clock::now();
  json gone = pass();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(statusEntry(gone, "RabbitMQ")["status"], 0);
  EXPECT_EQ(gone["rabbitmq"]["skip"], false);
  EXPECT_TRUE(rabbitLog(gone).empty());
}

// A management user passes the connection test; the setup names the missing monitoring tag
// (keeping the user's other tag), then, once it has the tag, the virtual host it may not list,
// each as an rabbitmqctl line with the quote in the name intact, and succeeds every time. The
// printed lines, run as an operator pastes them, are what it takes.
TEST_F(RabbitmqIntegration, SetupNamesTheMissingTagAndVirtualHost) {
  expectCreated(broker_.api("PUT", "/api/vhosts/side", ""));
  expectCreated(
      broker_.api("PUT", "/api/users/o%27watch", R"({"password":"pw","tags":"management"})"));
  expectCreated(broker_.api("PUT", "/api/permissions/%2F/o%27watch",
                            R"({"configure":"","write":"","read":".*"})"));
  const std::string done = "integration setup was successful and config file updated\n";
  const std::string tag = "rabbitmqctl set_user_tags 'o'\\''watch' monitoring 'management'";
  const std::string read = "rabbitmqctl set_permissions -p 'side' 'o'\\''watch' '' '' '.*'";

  EXPECT_EQ(setup(broker_.uri(), "o'watch", "pw"),
            kPrompts +
                "connection established\n"
                "missing privilege: the monitoring tag (the nodes and other users' "
                "connections are refused or hidden)\n"
                "  grant it with: " +
                tag + "\n" + done);
  testing::RunResult r = broker_.ctl(tag);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  EXPECT_EQ(setup(broker_.uri(), "o'watch", "pw"),
            kPrompts +
                "connection established\n"
                "missing privilege: read permission on virtual host side (its exchanges "
                "and queues are left out)\n"
                "  grant it with: " +
                read + "\n" + done);
  r = broker_.ctl(read);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  EXPECT_EQ(setup(broker_.uri(), "o'watch", "pw"), kPrompts + kSetUp);
}

}  // namespace
}  // namespace corvanel
