// The Redis and KeyDB integrations against a real redis-server started here on 127.0.0.1 with a
// password and no persistence: set up through `corvanel integrate`, collected through
// `corvanel test` (whose post to the fake node carries the record and keeps its baseline in the
// development home) with commands sent in between, and checked against INFO as the server
// reports it at that moment. KeyDB and the container form run through stand-in `keydb-cli` and
// `docker` scripts that forward to redis-cli; a watch over every command line proves the
// password never reaches one.
#include "servers/redis_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "fake_service/fake_service.h"
#include "integrations/redis/info.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/cmdline_watch.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::RedisServer;
const std::string& kPassword = testing::kRedisPassword;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::ordered_json;
using testing::RunResult;

class RedisIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::findProgram("redis-server").empty())
        << "redis-server is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(redis_.start()) << redis_.log();
    std::filesystem::create_directories(home_.path() / "localstorage");
    testing::writeFile(home_.file("corvanel_remote_local.conf"),
                       "uid=u-7\npassword=secret\nnode_url=" + svc_.nodeBase() + "\n");
  }

  // The binary with the stand-ins' directory first on its search path.
  RunResult run(std::vector<std::string> args, const std::optional<std::string>& in = {}) {
    args.insert(args.begin(), CORVANEL_BINARY);
    return testing::runProgram(args,
                               {{"PATH", bin_.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                                {"corvanel_app_env", "localRemote"},
                                {"CORVANEL_DEV_HOME", home_.path().string()},
                                {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}},
                               in);
  }

  // `integrate`, menu entry menu, with the answers; the output after the last prompt.
  std::string setup(const std::string& menu, const std::vector<std::string>& answers) {
    std::string in = menu + "\n";
    for (const std::string& a : answers) in += a + "\n";
    const RunResult r = run({"integrate"}, in);
    EXPECT_EQ(r.exitCode, testing::integrateExitFor(r)) << r.out << r.err;
    // Messages may hold ": " too: cut after the last prompt, the container's or the (y/n) one.
    std::string out = r.out;
    for (const std::string prompt : {"(y/n): ", "container name: "}) {
      const std::size_t at = out.find(prompt);
      if (at != std::string::npos) out = out.substr(at + prompt.size());
    }
    return out;
  }

  json collect() {
    const std::size_t before = svc_.countTo(fake::Endpoint::Statistics);
    const RunResult r = run({"test"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto posts = svc_.requestsTo(fake::Endpoint::Statistics);
    EXPECT_EQ(posts.size(), before + 1) << r.err;
    if (posts.size() != before + 1) return json::object();
    return json::parse(posts.back().body)["data"];
  }

  void stub(const std::string& program, const std::string& body) const {
    const auto path = bin_.path() / program;
    testing::writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::string> stored(const std::string& name) const {
    std::map<std::string, std::string> v;
    std::ifstream in(home_.file("localstorage/" + name + "_integration"));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
  }

  static std::vector<std::string> messages(const json& data) {
    std::vector<std::string> out;
    for (const json& e : data["log"]) {
      if (e["type_id"] == 1050) out.push_back(e["message"]);
    }
    return out;
  }

  static json emptyRecord(bool skip) {
    json r = json::object();
    for (std::string_view k : Redis::kKeys) r[std::string(k)] = "";
    r["keys"] = nullptr;
    r["skip"] = skip;
    return r;
  }

  // Two passes with load in between; the second record beside INFO read right after it.
  void checkRates(const std::string& name) {
    const json first = collect();
    EXPECT_EQ(first[name], emptyRecord(true));
    EXPECT_THAT(messages(first),
                ElementsAre("Skipping " + name + " sequence to prevent false incidents"));
    auto b1 = stored(name);
    const Redis before = redis_.info();

    waitPast(std::stoll(b1["last_update_timestamp"]));
    redis_.load(0, 20);
    redis_.load(2, 5);
    const json second = collect();
    const Redis now = redis_.info();
    auto b2 = stored(name);
    const json& r = second[name];
    const auto show = [](const std::map<std::string, std::string>& v) {
      std::string out;
      for (const auto& [k, value] : v) out += k + "=" + value + " ";
      return out;
    };
    std::cout << "record of the second pass:\n"
              << r.dump() << "\nits baseline: " << show(b1) << "\nstored by it: " << show(b2)
              << "\n";
    ASSERT_EQ(r["skip"], false) << r.dump();
    EXPECT_THAT(messages(second), IsEmpty());

    // What the server reported: the keyspace did not change between the pass and this INFO.
    EXPECT_EQ(r["keys"], json(*now.Keys));
    EXPECT_EQ(r["keys"], json::parse("[20, 5]"));
    EXPECT_EQ(r["total_keys"], "25");
    EXPECT_EQ(r["redis_version"], *now.field("redis_version"));
    EXPECT_EQ(r["process_id"], *now.field("process_id"));
    EXPECT_EQ(r["tcp_port"], redis_.portText());
    EXPECT_EQ(r["rejected_conns"], *now.field("rejected_conns"));
    EXPECT_EQ(r["used_memory_human"].get<std::string>().empty(), false);
    // The counters it read lie between the test's own readings around the pass.
    const auto num = [](const json& v) { return std::stoll(v.get<std::string>()); };
    const auto at = [](const Redis& i, std::string_view k) { return std::stoll(*i.field(k)); };
    for (const char* k : {"total_reads_processed", "total_writes_processed"}) {
      EXPECT_GT(num(r[k]), at(before, k)) << k;
      EXPECT_LT(num(r[k]), at(now, k)) << k;
      // The load alone made 51 commands, each read and answered.
      EXPECT_GE(num(r[k]) - std::stoll(b1[k]), 51) << k;
      EXPECT_EQ(b2[k], r[k].get<std::string>()) << k;
    }
    EXPECT_EQ(b2["used_cpu_user"], r["used_cpu_user"].get<std::string>());

    // The rates: the growth since the stored baseline over the seconds between the two passes.
    const double seconds =
        std::stod(b2["last_update_timestamp"]) - std::stod(b1["last_update_timestamp"]);
    ASSERT_GT(seconds, 0);
    EXPECT_EQ(r["r_per_sec"],
              std::to_string(static_cast<std::int64_t>(
                  (num(r["total_reads_processed"]) - std::stoll(b1["total_reads_processed"])) /
                  seconds)));
    EXPECT_EQ(r["w_per_sec"],
              std::to_string(static_cast<std::int64_t>(
                  (num(r["total_writes_processed"]) - std::stoll(b1["total_writes_processed"])) /
                  seconds)));
    EXPECT_GE(std::stoll(r["r_per_sec"].get<std::string>()), 1);
    const double cpu =
        std::stod(r["used_cpu_user"].get<std::string>()) - std::stod(b1["used_cpu_user"]);
    EXPECT_EQ(r["ucpu_per_sec"], cpu > 0 ? formatCapitalScientific(cpu / seconds) : "0");
  }

  RedisServer redis_;
  testing::TempDir bin_;
};

const std::string kSetUp = "\nintegration setup was successful and config file updated\n";

TEST_F(RedisIntegration, SetupAndPassesFollowTheServer) {
  const std::string conf = home_.file("integrations/redis_integration.conf");
  const std::string closed = std::to_string(testing::freeLoopbackPort());
  struct Case {
    std::vector<std::string> answers;
    std::string output;
  };
  const std::vector<Case> refused{
      {{"not-the-password", redis_.portText(), "n"},
       "redis auth failed\nintegration setup failed\n"},
      {{"", redis_.portText(), "n"}, "redis auth failed\nintegration setup failed\n"},
      // redis-cli's own words follow its exit status.
      {{kPassword, closed, "n"},
       "exit status 1: Could not connect to Redis at 127.0.0.1:" + closed +
           ": Connection refused\nintegration setup failed\n"},
      {{kPassword, "-h", "n"},
       "invalid redis port \"-h\": digits only\nintegration setup failed\n"},
      {{kPassword, redis_.portText(), "maybe"}, "invalid input\n"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(setup("6", c.answers), c.output) << c.answers[0] << " " << c.answers[1];
    EXPECT_FALSE(std::filesystem::exists(conf));
  }

  testing::CommandLineWatch watch({kPassword});
  EXPECT_EQ(setup("6", {" " + kPassword + " ", redis_.portText(), " N "}), kSetUp);
  EXPECT_EQ(testing::readFile(conf),
            "password=" + kPassword + "\nport=" + redis_.portText() + "\ndocker=n\ncontainer=\n");
  EXPECT_EQ(testing::fileMode(conf), 0600u);
  EXPECT_EQ(testing::readFile(home_.file("localstorage/redis_integration")),
            "total_reads_processed=0\ntotal_writes_processed=0\nused_cpu_user=0\n"
            "last_update_timestamp=0\n");

  checkRates("redis");
  const json data = collect();
  EXPECT_EQ(statusEntry(data, "Redis"), json::parse(R"({"type_id":"Redis","exists":1,
            "config_status":1,"status":1})"));
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  EXPECT_TRUE(watch.saw("redis-cli -p " + redis_.portText() + " --raw info"));

  // The server goes away: the quick test fails and the collector does not run.
  EXPECT_EQ(redis_.stop(), "exit status 0");
  const json gone = collect();
  EXPECT_EQ(statusEntry(gone, "Redis")["config_status"], 1);
  EXPECT_EQ(statusEntry(gone, "Redis")["status"], 0);
  EXPECT_EQ(gone["redis"], emptyRecord(false));
}

TEST_F(RedisIntegration, KeydbThroughItsOwnClient) {
  // Not exec: the stand-in's own command line stays visible for as long as the client runs.
  stub("keydb-cli", testing::findProgram("redis-cli") + " \"$@\"\n");
  const json none = collect();
  EXPECT_EQ(statusEntry(none, "Keydb")["exists"], 1);
  EXPECT_EQ(statusEntry(none, "Keydb")["config_status"], 0);

  testing::CommandLineWatch watch({kPassword});
  EXPECT_EQ(setup("7", {kPassword, redis_.portText(), "n"}), kSetUp);
  EXPECT_TRUE(std::filesystem::exists(home_.file("integrations/keydb_integration.conf")));
  EXPECT_FALSE(std::filesystem::exists(home_.file("integrations/redis_integration.conf")));
  checkRates("keydb");
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  EXPECT_TRUE(watch.saw("keydb-cli -p " + redis_.portText() + " --raw info"));

  // A password the server refuses: the quick test fails, nothing is collected.
  testing::writeFile(home_.file("integrations/keydb_integration.conf"),
                     "password=wrong\nport=" + redis_.portText() + "\ndocker=n\ncontainer=\n");
  const json refused = collect();
  EXPECT_EQ(statusEntry(refused, "Keydb")["status"], 0);
  EXPECT_EQ(refused["keydb"], emptyRecord(false));
}

TEST_F(RedisIntegration, ContainerFormPassesOnlyTheVariableName) {
  // Records its arguments and whether the variable reached it (never its value), then runs the
  // client the way `docker exec` would inside the container.
  const std::string record = bin_.file("docker.args");
  stub("docker",
       "printf '%s\\n' \"$@\" >> '" + record +
           "'\n"
           "if [ -n \"$REDISCLI_AUTH\" ]; then echo auth=set; else echo auth=unset; fi >> '" +
           record +
           "'\n"
           "[ \"$1\" = exec ] || exit 2; shift\n"
           "if [ \"$1\" = -e ]; then shift 2; fi\n"
           "shift\n"  // the container
           "cli=$1; shift\n"
           "[ \"$cli\" = redis-cli ] || exit 3\n" +
           // Not exec: docker stays the client's parent for as long as it runs, as the real one.
           testing::findProgram("redis-cli") + " \"$@\"\n");

  // A container name that could pass for an option never reaches docker.
  EXPECT_EQ(setup("6", {kPassword, redis_.portText(), "y", "-it"}),
            "invalid container name \"-it\"\nintegration setup failed\n");
  EXPECT_FALSE(std::filesystem::exists(record));

  testing::CommandLineWatch watch({kPassword});
  EXPECT_EQ(setup("6", {kPassword, redis_.portText(), "Y", "cache_1"}), kSetUp);
  const std::string expected = "exec\n-e\nREDISCLI_AUTH\ncache_1\nredis-cli\n-p\n" +
                               redis_.portText() + "\n--raw\ninfo\nauth=set\n";
  EXPECT_EQ(testing::readFile(record), expected);
  checkRates("redis");
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  EXPECT_TRUE(watch.saw("docker exec -e REDISCLI_AUTH cache_1 redis-cli -p " + redis_.portText() +
                        " --raw info"));
  // Setup, then a quick test and a collector in each of the two passes.
  std::string all = testing::readFile(record);
  std::string five;
  for (int i = 0; i < 5; ++i) five += expected;
  EXPECT_EQ(all, five);
  EXPECT_THAT(all, Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace corvanel
