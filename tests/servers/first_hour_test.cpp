// A new operator's first hour, from nothing: an empty development home (no configuration, no
// local storage), `register` against the stand-in service, every integration of the menu set up
// through `integrate` with its answers on standard input, then `test`, whose post must show each
// of them configured and passing its quick test. Then `unregister -y`, `register` again and one
// integration set up again. Real servers where the suite has them (started once, side by side);
// stand-ins for CouchDB (in this process), MongoDB (the real shell against a wire-protocol
// stand-in), and the host tools of Docker and Disk Health.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "servers/agent_session.h"
#include "servers/apache_server.h"
#include "servers/fpm_server.h"
#include "servers/haproxy_server.h"
#include "servers/mongo_server.h"
#include "servers/mysql_server.h"
#include "servers/nginx_server.h"
#include "servers/postgresql_server.h"
#include "servers/rabbitmq_server.h"
#include "servers/redis_server.h"
#include "servers/supervisor_server.h"
#include "servers/varnish_server.h"
#include "support/couchdb_standin.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

const std::string kSetUp = "integration setup was successful and config file updated";
const std::string kMongoUser = "monitor";
const std::string kMongoPassword = "m0nitor-pw";

class FirstHour : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testing::mongoshPath()))
        << "the MongoDB shell is missing at " << testing::mongoshPath()
        << ": run scripts/setup-mongosh.sh";
    ASSERT_TRUE(couchdb_.listening());
    mongod_.configure(kMongoUser, kMongoPassword);
    startServers();
    if (HasFatalFailure()) return;

    // The agent's search path: the stand-ins first, then the system's.
    const fs::path bin = tools_.path();
    testing::writeHostToolStandIns(bin, CORVANEL_FIXTURES);
    // This varnishstat names an instance only through -n.
    testing::writeScript(bin / "varnishstat", "exec " + testing::findProgram("varnishstat") +
                                                  " -n '" + varnish_.instance() + "' \"$@\"\n");
    // KeyDB speaks the Redis protocol: its client is redis-cli under the other name.
    testing::writeScript(bin / "keydb-cli",
                         "exec " + testing::findProgram("redis-cli") + " \"$@\"\n");
    fs::create_symlink(testing::mongoshPath(), bin / "mongosh");
    agentEnv_ = {{"PATH", bin.string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                 {"corvanel_api_key_local", "KEY-first-hour"},
                 {"HOME", shellHome_.path().string()}};
    // supervisorctl reads supervisord.conf from the working directory.
    agentWorkDir_ = supervisor_.dir();
    // Setup wants the pool's "start since" above 0.
    waitPast(fpm_.status().StartTime);
  }

  // Every server at once: the slowest (the broker) sets the time, not their sum.
  void startServers() {
    const std::vector<std::pair<std::string, std::function<bool()>>> starts = {
        {"nginx", [this] { return nginx_.start(); }},
        {"apache2", [this] { return apache_.start(); }},
        {"php-fpm", [this] { return fpm_.start(); }},
        {"haproxy", [this] { return haproxy_.start(); }},
        {"varnishd", [this] { return varnish_.start(backend_.port()); }},
        {"supervisord", [this] { return supervisor_.start(); }},
        {"mariadb", [this] { return mysql_.start(); }},
        {"postgres", [this] { return pg_.start({}); }},
        {"redis-server", [this] { return redis_.start(); }},
        {"mongo stand-in", [this] { return mongod_.start(); }},
    };
    std::vector<char> started(starts.size(), 0);
    bool broker = false;
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < starts.size(); ++i) {
        threads.emplace_back([&, i] { started[i] = starts[i].second() ? 1 : 0; });
      }
      // The broker's parent-death signal follows the thread that started it: this one, which
      // lives on, not a starter thread that ends.
      broker = rabbitmq_.start();
    }
    ASSERT_TRUE(broker) << "rabbitmq did not start";
    for (std::size_t i = 0; i < starts.size(); ++i) {
      ASSERT_TRUE(started[i]) << starts[i].first << " did not start";
    }
  }

  // `integrate` choosing menu entry choice with the given answers; its whole output.
  std::string setUpIntegration(const std::string& choice, const std::vector<std::string>& answers) {
    std::string in = choice + "\n";
    for (const std::string& a : answers) in += a + "\n";
    const testing::RunResult r = corvanel({"integrate"}, in);
    EXPECT_EQ(r.exitCode, 0) << "menu entry " << choice << ":\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(kSetUp)) << "menu entry " << choice;
    return r.out;
  }

  void registerServer() {
    const testing::RunResult r = corvanel({"register", "-k", "KEY-first-hour"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_THAT(r.out, HasSubstr("Your server is now registered."));
  }

  // `test`: one pass posted to the node; the posted document's "data".
  json posted() {
    const std::size_t before = svc_.countTo(fake::Endpoint::Statistics);
    const testing::RunResult r = corvanel({"test"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto posts = svc_.requestsTo(fake::Endpoint::Statistics);
    EXPECT_EQ(posts.size(), before + 1) << r.out << r.err;
    if (posts.size() != before + 1) return json::object();
    return json::parse(posts.back().body)["data"];
  }

  testing::NginxServer nginx_;
  testing::ApacheServer apache_;
  testing::FpmServer fpm_;
  testing::HaproxyServer haproxy_;
  testing::VarnishBackend backend_;
  testing::VarnishServer varnish_;
  testing::SupervisorServer supervisor_;
  testing::RabbitmqBroker rabbitmq_;
  testing::MariadbServer mysql_;
  testing::PgServer pg_;
  testing::RedisServer redis_;
  testing::FakeMongod mongod_;
  testing::CouchdbStandIn couchdb_{{}};
  testing::TempDir tools_;
  testing::TempDir shellHome_;
};

TEST_F(FirstHour, FromAnEmptyHomeToEveryIntegrationPosting) {
  ASSERT_TRUE(fs::is_empty(home_.path()));
  registerServer();
  ASSERT_FALSE(fs::exists(home_.file("localstorage")));

  const std::string redisPort = redis_.portText();
  const std::vector<std::pair<std::string, std::vector<std::string>>> setups = {
      {"1", {"127.0.0.1", mysql_.portText(), "mon", testing::kMysqlPassword}},
      {"2", {nginx_.url("/status")}},
      {"3", {apache_.url("/server-status")}},
      {"4", {}},
      {"5", {fpm_.url("/status")}},
      {"6", {testing::kRedisPassword, redisPort, "n"}},
      {"7", {testing::kRedisPassword, redisPort, "n"}},
      {"8", {}},
      {"9", {}},
      {"10", {"127.0.0.1", mongod_.port(), kMongoUser, kMongoPassword}},
      {"11", {haproxy_.statsUrl()}},
      {"12", {"127.0.0.1", std::to_string(pg_.port()), "mon", testing::kPgPassword, "1"}},
      {"13", {}},
      {"14", {}},
      {"15", {rabbitmq_.uri(), "guest", "guest"}},
      {"16", {couchdb_.base(), "admin", "s3cret"}},
  };
  for (const auto& [choice, answers] : setups) setUpIntegration(choice, answers);
  EXPECT_EQ(fs::status(home_.file("localstorage")).permissions() & fs::perms::all, fs::perms(0755));

  const json data = posted();
  ASSERT_TRUE(data.contains("integrations_status")) << data.dump();
  // Kept in the test log: the list the service received.
  std::cout << "integrations_status after the first hour:\n";
  for (const json& e : data["integrations_status"]) std::cout << "  " << e.dump() << "\n";

  for (const json& e : data["integrations_status"]) {
    const std::string name = e["type_id"];
    if (name == "IIS") {
      // Not in the menu, not set up: no config, no test.
      EXPECT_EQ(e["config_status"], 0);
      EXPECT_EQ(e["status"], 0);
      continue;
    }
    EXPECT_EQ(e["config_status"], 1) << name;
    EXPECT_EQ(e["status"], 1) << name;
    // The CouchDB stand-in runs inside this test, not as a "couchdb" process: its "exists" tells
    // only whether some other process on the machine has that name.
    if (name != "CouchDB") {
      EXPECT_EQ(e["exists"], 1) << name;
    }
  }
  EXPECT_EQ(data["integrations_status"].size(), 17u);

  // Leaving and coming back: the same home, a new identity, a setup works again.
  const testing::RunResult gone = corvanel({"unregister", "-y"});
  ASSERT_EQ(gone.exitCode, 0) << gone.out << gone.err;
  EXPECT_THAT(gone.out + gone.err,
              HasSubstr("your server unregistered from Velmoria successfully"));
  registerServer();
  setUpIntegration("2", {nginx_.url("/status")});
  const json again = posted();
  const json nginx = statusEntry(again, "Nginx");
  EXPECT_EQ(nginx["config_status"], 1);
  EXPECT_EQ(nginx["status"], 1);
  EXPECT_EQ(svc_.countTo(fake::Endpoint::ServerAdd), 2u);
}

}  // namespace
}  // namespace corvanel
