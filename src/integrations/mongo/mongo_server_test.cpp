// The MongoDB integration through the built binary and the real MongoDB shell (mongosh, put in
// .tools/ by scripts/setup-mongosh.sh; CORVANEL_MONGOSH names another) against a wire-protocol
// stand-in server on 127.0.0.1 (tests/fake_mongod, no MongoDB server is packaged in Debian):
// set up with `corvanel integrate`, collected with `corvanel test`, each record checked against
// the status documents the server answered. A missing shell fails these tests; it never skips.
#include "servers/mongo_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/exec.h"
#include "integrations/mongo/server_status.h"
#include "integrations/mongo/shell_command.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/cmdline_watch.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::FakeMongod;
using testing::mongoshPath;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::ordered_json;

constexpr const char* kPrompt = "enter mongo host: ";
constexpr const char* kCounterKeys[] = {"insert", "query",   "update",
                                        "delete", "getmore", "command"};
const std::string kUser = "monitor";
// Quote, backslash and blanks: they must survive the script's literals and the environment.
const std::string kPassword = R"(Wq"7\ z!k$x)";

std::string counterText(const json& status, const std::string& key) {
  return status["opcounters"][key]["$numberLong"].get<std::string>();
}

// Every regular file under dir that holds the secret as it is or as a script's string literal
// gives it.
std::vector<std::string> filesHolding(const fs::path& dir, const std::string& secret) {
  const std::string literal = json(secret).dump();
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string text = testing::readFile(it->path());
    if (text.find(secret) != std::string::npos ||
        text.find(literal.substr(1, literal.size() - 2)) != std::string::npos) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

class MongoRealShell : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(mongoshPath()))
        << "the MongoDB shell is missing at " << mongoshPath()
        << ": run scripts/setup-mongosh.sh (or point CORVANEL_MONGOSH at a mongosh)";
    ASSERT_FALSE(testing::findProgram("node").empty()) << "node is missing";
    fs::create_directories(bin_.path());
    fs::create_directories(home_.path() / "localstorage");
    // A HOME of the agent's own, to show the shell never writes into it.
    agentEnv_ = {{"PATH", bin_.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                 {"HOME", userHome_.path().string()},
                 {"TMPDIR", tmp_.path().string()}};
    server_.configure(kUser, kPassword);
    ASSERT_TRUE(server_.start());
  }

  // The real shell on the agent's path as name ("mongosh", or "mongo" for the legacy form).
  void install(const std::string& name) const {
    fs::create_symlink(mongoshPath(), bin_.path() / name);
  }
  // "integrate", menu entry 10, and the four answers; the output after the last prompt.
  std::string setup(const std::string& host, const std::string& port, const std::string& user,
                    const std::string& password, bool verbose = false) {
    const std::string out =
        integrate("10", kPrompt, host + "\n" + port + "\n" + user + "\n" + password, verbose);
    const std::string last = "enter mongo password: ";
    const auto at = out.find(last);
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? out : out.substr(at + last.size());
  }
  std::string conf() const { return home_.file("integrations/mongo_integration.conf"); }
  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> v;
    std::ifstream in(home_.file("localstorage/mongo_integration"));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
  }
  static std::vector<std::string> mongoLog(const json& data) {
    std::vector<std::string> out;
    for (const json& e : data["log"]) {
      if (e["type_id"] == 1065) out.push_back(e["message"]);
    }
    return out;
  }
  static json emptyRecord(bool skip) {
    json r = json::object();
    for (const char* k : {"conn_current", "conn_active", "active_sess", "insert", "query", "update",
                          "delete", "getmore", "command", "cpu", "memory"}) {
      r[k] = "";
    }
    r["skip"] = skip;
    return r;
  }
  static std::string twoDecimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
  }

  // The first pass after setup stores the baseline; the second gives a record, checked against
  // the status the server answered the collector and the counters of both passes.
  json twoPasses(bool mongodRuns = false) {
    const json first = pass();
    EXPECT_EQ(statusEntry(first, "Mongo")["status"], 1);
    EXPECT_EQ(first["mongo"], emptyRecord(true));
    EXPECT_THAT(mongoLog(first),
                ElementsAre("Unable to convert mongo storage param to int: parsing \"\": invalid "
                            "syntax",
                            "mongo conversion error"));
    const auto s1 = stored();
    const json status1 = server_.statuses().back();
    for (const char* key : kCounterKeys) EXPECT_EQ(s1.at(key), counterText(status1, key)) << key;

    waitPast(std::stoll(s1.at("last_update_timestamp")));
    // A process named mongod that this test did not plant (a real server, another run's stand-in
    // on a shared machine) is sampled too: look before and after the pass.
    const bool mongodBefore = mongodRuns || executeCommand("pidof", {"mongod"}).has_value();
    const json second = pass();
    const bool mongodAfter = mongodRuns || executeCommand("pidof", {"mongod"}).has_value();
    const auto s2 = stored();
    const json status2 = server_.statuses().back();
    std::cout << "record of the second pass:\n"
              << second["mongo"].dump()
              << "\nthe server's counters at the first pass: " << status1["opcounters"].dump()
              << "\nthe server's answer at the second: " << status2.dump() << "\n";
    const double seconds = static_cast<double>(std::stoll(s2.at("last_update_timestamp")) -
                                               std::stoll(s1.at("last_update_timestamp")));
    EXPECT_GT(seconds, 0);
    const json& m = second["mongo"];
    EXPECT_EQ(m["skip"], false);
    EXPECT_EQ(m["conn_current"], std::to_string(status2["connections"]["current"].get<int>()));
    EXPECT_EQ(m["conn_active"], std::to_string(status2["connections"]["active"].get<int>()));
    EXPECT_EQ(
        m["active_sess"],
        std::to_string(status2["logicalSessionRecordCache"]["activeSessionsCount"].get<int>()));
    EXPECT_EQ(m["memory"], std::to_string(status2["mem"]["resident"].get<int>()));
    for (const char* key : kCounterKeys) {
      EXPECT_EQ(s2.at(key), counterText(status2, key)) << key;
      const std::int64_t diff =
          std::stoll(counterText(status2, key)) - std::stoll(counterText(status1, key));
      EXPECT_EQ(m[key], diff <= 0 ? "0" : twoDecimals(static_cast<double>(diff) / seconds)) << key;
    }
    EXPECT_EQ(m["getmore"], "0");  // the server never moves it
    EXPECT_NE(m["insert"], "0");
    if (mongodBefore && mongodAfter) {
      EXPECT_THAT(m["cpu"].get<std::string>(), ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
    } else if (!mongodBefore && !mongodAfter) {
      EXPECT_EQ(m["cpu"], "");  // no mongod on this host
    } else {
      EXPECT_THAT(m["cpu"].get<std::string>(), ::testing::MatchesRegex("([0-9]+\\.[0-9][0-9])?"));
    }
    EXPECT_THAT(mongoLog(second), IsEmpty());
    return second;
  }

  // Nothing in the agent's HOME, and no file of the agent's holds the password but its config.
  void expectNothingLeftBehind() const {
    EXPECT_TRUE(fs::is_empty(userHome_.path()));
    EXPECT_THAT(filesHolding(tmp_.path(), kPassword), IsEmpty());
    EXPECT_THAT(filesHolding(home_.path() / "localstorage", kPassword), IsEmpty());
  }

  testing::TempDir bin_, userHome_, tmp_;
  FakeMongod server_;
};

TEST_F(MongoRealShell, MongoshSetupTwoPassesAndThePasswordOffEveryCommandLine) {
  install("mongosh");
  testing::CommandLineWatch watch({kPassword});

  // Empty host and port are the local defaults, where nothing listens here.
  EXPECT_EQ(setup(" ", "", kUser, kPassword),
            "could not establish connection: exit status 1: MongoNetworkError: connect "
            "ECONNREFUSED 127.0.0.1:27017\n");
  EXPECT_TRUE(watch.saw("mongosh --host=127.0.0.1 --port=27017 --eval"));
  // A wrong password is refused by the server before anything is written.
  EXPECT_EQ(setup("", server_.port(), kUser, "not-it"),
            "could not establish connection: exit status 1: MongoServerError: Authentication "
            "failed.\n");
  EXPECT_THAT(server_.commands(), HasSubstr("auth failed"));
  EXPECT_FALSE(fs::exists(conf()));

  const std::string out = setup("", server_.port(), "  " + kUser + " ", kPassword, true);
  EXPECT_THAT(out, HasSubstr("err:\nresult:\ntrue\nconnection established\n"));
  EXPECT_THAT(out,
              ::testing::EndsWith("integration setup was successful and config file updated\n"));
  EXPECT_THAT(out, Not(HasSubstr(kPassword)));
  EXPECT_EQ(testing::readFile(conf()), "cli=mongosh\nhost=127.0.0.1\nport=" + server_.port() +
                                           "\nuser=" + kUser + "\npassword=" + kPassword + "\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);

  twoPasses();
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  EXPECT_TRUE(watch.saw("mongosh --quiet --host=127.0.0.1 --port=" + server_.port() + " --eval"));
  // SCRAM-SHA-256 against admin on every run of the shell.
  EXPECT_THAT(server_.commands(), HasSubstr("saslContinue admin"));
  EXPECT_THAT(server_.commands(), HasSubstr("auth ok"));
  expectNothingLeftBehind();

  // The password changed on the server: the quick test fails and the collector does not run.
  server_.configure(kUser, "rotated");
  const auto before = stored();
  const json refused = pass();
  EXPECT_EQ(statusEntry(refused, "Mongo")["status"], 0);
  EXPECT_EQ(refused["mongo"], emptyRecord(false));
  EXPECT_EQ(stored(), before);
}

// What the real shell prints in a pipe for the two commands (the evidence the collector's
// reading rests on), with the password replaced.
TEST_F(MongoRealShell, ShellOutputInAPipe) {
  install("mongosh");
  testing::ScopedSettings scoped;
  scoped.s().localStoragePath = home_.file("localstorage/");
  testing::ScopedEnv path("PATH", bin_.path().string() + ":/usr/bin:/bin");
  const CollectionContext ctx = realCollectionContext();
  const MongoConfig config{"mongosh", "127.0.0.1", server_.port(), kUser, kPassword};
  const auto test = runMongoShell(ctx, MongoUse::Test, config);
  ASSERT_TRUE(test) << test.error().message;
  const auto collected = runMongoShell(ctx, MongoUse::Collection, config);
  ASSERT_TRUE(collected) << collected.error().message;
  std::cout << "test command's output:\n"
            << *test << "\ncollection command's output:\n"
            << *collected << "\n";
  EXPECT_THAT(*test, Not(HasSubstr(kPassword)));
  EXPECT_THAT(*test, HasSubstr("insert: Long('"));

  // One JSON document and nothing else; the driver's 64-bit objects read whole.
  const json doc = json::parse(*collected);
  EXPECT_TRUE(doc["opcounters"]["command"].contains("high")) << doc.dump();
  const json status = server_.statuses().back();
  const MongoStatusFigures f = readMongoStatusFigures(*collected);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f.Counters[i], counterText(status, kCounterKeys[i])) << kCounterKeys[i];
  }
  EXPECT_EQ(f.ConnCurrent, std::to_string(status["connections"]["current"].get<int>()));
  EXPECT_EQ(f.Memory, std::to_string(status["mem"]["resident"].get<int>()));

  const auto wrong = runMongoShell(ctx, MongoUse::Collection,
                                   MongoConfig{"mongosh", "127.0.0.1", server_.port(), kUser, "x"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "exit status 1");
  expectNothingLeftBehind();
}

TEST_F(MongoRealShell, LegacyNameRunsTheScriptFromMemory) {
  install("mongo");
  testing::CommandLineWatch watch({kPassword});
  EXPECT_EQ(setup("127.0.0.1", " " + server_.port() + " ", kUser, "not-it"),
            "could not establish connection: exit status 1: MongoServerError: Authentication "
            "failed.\n");
  EXPECT_EQ(setup("127.0.0.1", server_.port(), kUser, kPassword),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_THAT(testing::readFile(conf()), ::testing::StartsWith("cli=mongo\n"));
  twoPasses();
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  EXPECT_TRUE(watch.saw("mongo --quiet --host=127.0.0.1 --port=" + server_.port() +
                        " test /proc/self/fd/0"));
  expectNothingLeftBehind();
}

// A user whose privileges do not include serverStatus on the cluster (as the stand-in reports
// them through connectionStatus): the setup names the role to grant, the user's name as a string
// literal, and still succeeds; with the role, nothing more is printed. Both shells ask the same.
TEST_F(MongoRealShell, SetupNamesTheMissingClusterMonitorRole) {
  const std::string user = "mo\"n'itor";
  const std::string done = "integration setup was successful and config file updated\n";
  for (const std::string cli : {"mongosh", "mongo"}) {
    install(cli);
    server_.configure(user, kPassword, 0, false);
    EXPECT_EQ(setup("127.0.0.1", server_.port(), user, kPassword),
              "connection established\n"
              "missing privilege: clusterMonitor (serverStatus is refused, so no figures can be "
              "read)\n"
              "  grant it with: db.getSiblingDB(\"admin\").grantRolesToUser(\"mo\\\"n'itor\", "
              "[{role: \"clusterMonitor\", db: \"admin\"}])\n" +
                  done)
        << cli;
    server_.configure(user, kPassword, 0, true);
    EXPECT_EQ(setup("127.0.0.1", server_.port(), user, kPassword),
              "connection established\n" + done)
        << cli;
    EXPECT_THAT(server_.commands(), HasSubstr("connectionStatus admin")) << cli;
    fs::remove(bin_.path() / cli);
  }
}

// SIGTERM (what stopping the service sends) while the legacy shell waits for the server: no
// file anywhere holds the password afterwards.
TEST_F(MongoRealShell, SigtermDuringALegacyRunLeavesNoPasswordFile) {
  install("mongo");
  ASSERT_EQ(setup("127.0.0.1", server_.port(), kUser, kPassword),
            "connection established\nintegration setup was successful and config file updated\n");
  server_.configure(kUser, kPassword, /*statusDelayMs=*/8000);
  testing::writeFile(home_.file("corvanel_remote_local.conf"),
                     "uid=u-7\npassword=secret\nnode_url=" + svc_.nodeBase() + "\n");
  std::vector<std::string> argv{"/usr/bin/env", "-i", "corvanel_app_env=localRemote",
                                "CORVANEL_DEV_HOME=" + home_.path().string(),
                                "CORVANEL_DEV_CORE_HOST=" + svc_.hostPort()};
  for (const auto& [name, value] : agentEnv_) argv.push_back(name + "=" + value);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
  }
  argv.insert(argv.end(), {CORVANEL_BINARY, "test"});
  const std::size_t asked = server_.statuses().size();
  testing::ServerProcess agent;
  ASSERT_TRUE(agent.start(argv));
  // The quick test's shell has authenticated and waits for the status answer.
  ASSERT_TRUE(agent.waitUntil([&] { return server_.statuses().size() > asked; }))
      << server_.commands();
  EXPECT_EQ(agent.stop(), "signal: Terminated");
  expectNothingLeftBehind();
}

TEST_F(MongoRealShell, NoUserAHangingServerAndARefusedCli) {
  const testing::RunResult r = corvanel({"integrate"}, "10\n");
  EXPECT_THAT(r.out, HasSubstr("neither mongosh nor mongo detected on this server\n"));

  install("mongosh");
  server_.configure("", "");
  EXPECT_EQ(setup("localhost", server_.port(), "", ""),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_THAT(server_.commands(), Not(HasSubstr("sasl")));
  // A process named mongod on this host: its CPU is sampled.
  testing::ServerProcess mongod;
  const fs::path sleeper = mongod.dir() / "mongod";
  fs::copy_file(testing::findProgram("sleep"), sleeper);
  ASSERT_TRUE(mongod.start({sleeper.string(), "120"})) << mongod.log();
  ASSERT_TRUE(mongod.waitUntil([] { return executeCommand("pidof", {"mongod"}).has_value(); }));
  twoPasses(true);

  // A server that never answers: the shell is killed at the deadline and the pass still posts.
  server_.configure("", "", /*statusDelayMs=*/40000);
  const auto before = stored();
  const json hung = pass();
  EXPECT_EQ(statusEntry(hung, "Mongo")["status"], 0);
  EXPECT_EQ(hung["mongo"], emptyRecord(false));
  EXPECT_EQ(stored(), before);

  // A config naming a program by path (here even the real shell) runs nothing.
  server_.configure("", "");
  testing::writeFile(conf(), "cli=" + mongoshPath() + "\nhost=localhost\nport=" + server_.port() +
                                 "\nuser=\npassword=\n");
  const std::size_t asked = server_.statuses().size();
  const json refused = pass();
  EXPECT_EQ(statusEntry(refused, "Mongo")["status"], 0);
  EXPECT_THAT(mongoLog(refused), ElementsAre("mongo integration: cli \"" + mongoshPath() +
                                             "\" refused, only mongosh or mongo (found on the "
                                             "search path)"));
  EXPECT_EQ(server_.statuses().size(), asked);
}

}  // namespace
}  // namespace corvanel
