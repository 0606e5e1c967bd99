// `check` through the built binary: a working and a failing integration side by side, the
// record as the payload carries it, the running agent's baseline left as it was, nothing sent,
// JSON for machines, unknown names and a host with nothing set up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;
using ::testing::StartsWith;

// A stub status page whose counters go up with every request, as a busy server's do.
class CountingStubStatus {
 public:
  CountingStubStatus() {
    server_.Get("/nginx_status", [this](const httplib::Request&, httplib::Response& res) {
      const int n = 100 + 10 * ++requests_;
      res.set_content("Active connections: 2 \nserver accepts handled requests\n " +
                          std::to_string(n) + " " + std::to_string(n) + " " +
                          std::to_string(2 * n) + " \nReading: 0 Writing: 1 Waiting: 1 \n",
                      "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~CountingStubStatus() {
    server_.stop();
    thread_.join();
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/nginx_status"; }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = -1;
  std::thread thread_;
};

class Check : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const std::string& path = "/usr/bin:/bin") const {
    args.insert(args.begin(), {CORVANEL_BINARY, "check"});
    return testing::runProgram(args, {{"PATH", path},
                                      {"corvanel_app_env", "localRemote"},
                                      {"CORVANEL_DEV_HOME", home_.path().string()},
                                      {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}});
  }
  void conf(const std::string& file, const std::string& text) const {
    std::filesystem::create_directories(home_.path() / "integrations");
    testing::writeFile(home_.file("integrations/" + file), text);
    ::chmod(home_.file("integrations/" + file).c_str(), 0600);
  }

  testing::TempDir home_;
  fake::FakeService svc_;
  CountingStubStatus page_;
};

TEST_F(Check, ShowsWhatEachIntegrationCollectsAndLeavesTheBaselineAlone) {
  conf("nginx_integration.conf", "uri=" + page_.uri() + "\n");
  conf("apache_integration.conf", "uri=http://127.0.0.1:9/server-status?auto\n");
  // The running agent's baseline from its last pass, a minute ago.
  std::filesystem::create_directories(home_.path() / "localstorage");
  const std::string baseline =
      "last_update_timestamp=1700000000\naccepted=10\nhandled=10\nrequests=20\n";
  testing::writeFile(home_.file("localstorage/nginx_integration"), baseline);

  const RunResult r = run({});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Nginx: ok\n  pass 1: quick test passed\n"));
  EXPECT_THAT(r.out, HasSubstr("  pass 2: quick test passed\n"));
  EXPECT_THAT(r.out, HasSubstr(R"("connections":{"active":2,"accepted":)"));
  EXPECT_THAT(r.out, HasSubstr(R"("skip":false})"));
  // The cause of the failure, and on each pass.
  EXPECT_THAT(r.out, HasSubstr("Apache: failed: quick test failed: could not fetch apache status "
                               "error: connection to 127.0.0.1:9 refused\n  pass 1: quick test "
                               "failed: could not fetch apache status error: connection to "
                               "127.0.0.1:9 refused\n"));
  EXPECT_EQ(testing::readFile(home_.file("localstorage/nginx_integration")), baseline);
  EXPECT_TRUE(svc_.requests().empty());

  // Only the one named, for machines.
  const RunResult j = run({"NGINX", "--json"});
  EXPECT_EQ(j.exitCode, 0) << j.out << j.err;
  const auto doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc["integrations"].size(), 1u);
  const auto& nginx = doc["integrations"][0];
  EXPECT_EQ(nginx["name"], "Nginx");
  EXPECT_EQ(nginx["ok"], true);
  EXPECT_EQ(nginx["cause"], "");
  ASSERT_EQ(nginx["passes"].size(), 2u);
  const auto& record = nginx["passes"][1]["record"];
  EXPECT_EQ(record["skip"], false);
  EXPECT_GT(record["requests"].get<double>(), 0);
  EXPECT_EQ(testing::readFile(home_.file("localstorage/nginx_integration")), baseline);
}

TEST_F(Check, ANewBaselineTakesAThirdPass) {
  // Set up but no agent ran: the storage file holds the setup's zeros, or is not there at all.
  conf("nginx_integration.conf", "uri=" + page_.uri() + "\n");
  const RunResult r = run({"nginx"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("failure entry (type 1055): Skipping nginx sequence to prevent "
                               "false incidents\n  pass 3: quick test passed\n"));
  EXPECT_THAT(r.out, HasSubstr(R"("skip":false})"));
  EXPECT_FALSE(std::filesystem::exists(home_.file("localstorage/nginx_integration")));
}

TEST_F(Check, UnknownNamesAndNothingSetUp) {
  const RunResult none = run({});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_THAT(none.out,
              StartsWith("no integration is set up; add one with 'corvanel integrate'\n"));

  const RunResult unknown = run({"nginx", "ngnix"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_THAT(unknown.err, HasSubstr("check: no integration is called \"ngnix\"; one of: docker,"));
  EXPECT_EQ(unknown.out, "");

  // Named but not set up: a failure with its cause.
  const RunResult missing = run({"php-fpm"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "Fpm: failed: not set up (no fpm_integration.conf)\n");
}

// Without names, check also lists what could be monitored here: a client found on the search
// path whose integration is not set up, with its hint; one set up is checked instead.
TEST_F(Check, ListsWhatIsFoundButNotSetUp) {
  const std::filesystem::path bin = home_.path() / "bin";
  std::filesystem::create_directories(bin);
  testing::writeScript(bin / "redis-cli", "exit 0");
  testing::writeScript(bin / "keydb-cli", "exit 0");
  conf("keydb_integration.conf", "password=\nport=1\ndocker=n\ncontainer=\n");
  const std::string path = bin.string() + ":/usr/bin:/bin";

  const RunResult r = run({}, path);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // the KeyDB stand-in gives no INFO
  EXPECT_THAT(r.out, HasSubstr("\nnot set up, found on this host ('corvanel integrate', then the "
                               "choice):\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  Redis (choice 6): redis-cli is installed\n    Nothing to "
                               "change on the server"));
  EXPECT_THAT(r.out, Not(HasSubstr("Keydb (choice")));

  const auto doc = nlohmann::json::parse(run({"--json"}, path).out);
  ASSERT_EQ(doc["integrations"].size(), 1u);
  EXPECT_EQ(doc["integrations"][0]["name"], "Keydb");
  std::vector<std::string> names;
  for (const auto& n : doc["not_set_up"]) names.push_back(n["name"]);
  EXPECT_THAT(names, ::testing::Contains("Redis"));
  EXPECT_THAT(names, Not(::testing::Contains("Keydb")));

  // Asked for by name: only those are shown.
  const RunResult named = run({"keydb"}, path);
  EXPECT_THAT(named.out, Not(HasSubstr("not set up, found")));
}

}  // namespace
}  // namespace corvanel
