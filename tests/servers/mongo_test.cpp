// The MongoDB integration through the built binary against a stand-in shell (no MongoDB shell or
// server is packaged in Debian): set up with `corvanel integrate`, collected with `corvanel
// test`, each record checked against the status the stand-in printed and the counters it keeps.
// A watch over every command line proves the password never reaches one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/exec.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/cmdline_watch.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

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

class MongoIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_.path());
    std::filesystem::create_directories(home_.path() / "localstorage");
    agentEnv_ = {{"PATH", bin_.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}};
  }

  // Puts the stand-in on the agent's path as name ("mongosh" or "mongo").
  void install(const std::string& name) const {
    std::filesystem::copy_file(FAKE_MONGO_SHELL, bin_.path() / name);
  }
  // What the stand-in expects and how it behaves from now on.
  void configure(const std::string& user, const std::string& password,
                 const std::string& mode = "normal", int lingerMs = 0) const {
    testing::writeFile(bin_.path() / "fake_mongo.conf",
                       "user=" + user + "\npassword=" + password + "\nmode=" + mode +
                           "\nlinger_ms=" + std::to_string(lingerMs) + "\n");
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
  std::string storagePath() const { return home_.file("localstorage/mongo_integration"); }

  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> v;
    std::ifstream in(storagePath());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
  }
  // The stand-in's own counters, as it last reported them.
  std::array<std::int64_t, 6> standInCounters() const {
    std::array<std::int64_t, 6> c{};
    std::istringstream in(testing::readFile(bin_.path() / "counters"));
    for (auto& v : c) in >> v;
    return c;
  }
  json standInStatus() const { return json::parse(testing::readFile(bin_.path() / "status.json")); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(testing::readFile(bin_.path() / "calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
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

  // First pass after setup (baseline only), then a later second: a record with rates, checked
  // against the stand-in's counters before and after and the status it printed for the pass.
  json ratesAfterBaseline(bool mongodRuns = false) {
    const json first = pass();
    EXPECT_EQ(statusEntry(first, "Mongo")["exists"], 1);
    EXPECT_EQ(statusEntry(first, "Mongo")["config_status"], 1);
    EXPECT_EQ(statusEntry(first, "Mongo")["status"], 1);
    EXPECT_EQ(first["mongo"], emptyRecord(true));
    EXPECT_THAT(mongoLog(first),
                ElementsAre("Unable to convert mongo storage param to int: parsing \"\": invalid "
                            "syntax",
                            "mongo conversion error"));
    const auto s1 = stored();
    const auto c1 = standInCounters();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s1.at(kCounterKeys[i]), std::to_string(c1[i]));

    waitPast(std::stoll(s1.at("last_update_timestamp")));
    const json second = pass();
    const auto s2 = stored();
    const auto c2 = standInCounters();
    const json status = standInStatus();
    std::cout << "record of the second pass:\n"
              << second["mongo"].dump() << "\nthe stand-in's status at that moment:\n"
              << status.dump() << "\nstored before: " << json(s1).dump()
              << "\nstored after: " << json(s2).dump() << "\n";
    const double seconds = static_cast<double>(std::stoll(s2.at("last_update_timestamp")) -
                                               std::stoll(s1.at("last_update_timestamp")));
    EXPECT_GT(seconds, 0);
    const json& m = second["mongo"];
    EXPECT_EQ(m["skip"], false);
    EXPECT_EQ(m["conn_current"], std::to_string(status["connections"]["current"].get<int>()));
    EXPECT_EQ(m["conn_active"], std::to_string(status["connections"]["active"].get<int>()));
    EXPECT_EQ(
        m["active_sess"],
        std::to_string(status["logicalSessionRecordCache"]["activeSessionsCount"].get<int>()));
    EXPECT_EQ(m["memory"], std::to_string(status["mem"]["resident"].get<int>()));
    for (int i = 0; i < 6; ++i) {
      const std::string key = kCounterKeys[i];
      EXPECT_EQ(s2.at(key), std::to_string(c2[i])) << key;
      EXPECT_EQ(status["opcounters"][key]["low"].get<std::int64_t>(), c2[i]) << key;
      // Two evaluations since the first pass's: this pass's quick test and its collector.
      const std::int64_t diff = c2[i] - c1[i];
      EXPECT_EQ(m[key], diff <= 0 ? "0" : twoDecimals(static_cast<double>(diff) / seconds)) << key;
    }
    EXPECT_EQ(m["getmore"], "0");  // the stand-in never moves it
    EXPECT_NE(m["command"], "0");
    if (mongodRuns) {
      EXPECT_THAT(m["cpu"].get<std::string>(), ::testing::MatchesRegex("[0-9]+\\.[0-9][0-9]"));
    } else {
      EXPECT_EQ(m["cpu"], "");  // no mongod on this host
    }
    EXPECT_THAT(mongoLog(second), IsEmpty());
    return second;
  }

  testing::TempDir bin_;
};

TEST_F(MongoIntegration, MongoshSetupAndRatesWithThePasswordOffEveryCommandLine) {
  install("mongosh");
  configure(kUser, kPassword, "normal", 300);
  testing::CommandLineWatch watch({kPassword});

  // A wrong password is refused before anything is written.
  EXPECT_EQ(setup("", "", kUser, "not-it"), "could not establish connection\n");
  EXPECT_FALSE(std::filesystem::exists(conf()));

  // Empty host and port take the local defaults; the shell found is stored; the password is
  // not shown in verbose mode.
  const std::string out = setup(" ", "", "  " + kUser + " ", kPassword, true);
  EXPECT_THAT(out, HasSubstr("config:\n"));
  EXPECT_THAT(out, HasSubstr("err:\nresult:\ntrue\nconnection established\n"));
  EXPECT_THAT(out,
              ::testing::EndsWith("integration setup was successful and config file updated\n"));
  EXPECT_THAT(out, Not(HasSubstr(kPassword)));
  EXPECT_EQ(testing::readFile(conf()), "cli=mongosh\nhost=127.0.0.1\nport=27017\nuser=" + kUser +
                                           "\npassword=" + kPassword + "\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_EQ(testing::readFile(storagePath()),
            "insert=0\nquery=0\nupdate=0\ndelete=0\ngetmore=0\ncommand=0\n"
            "last_update_timestamp=\n");

  ratesAfterBaseline();
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  EXPECT_TRUE(watch.saw("mongosh --quiet --host=127.0.0.1 --port=27017 --eval"));

  // The collector's command: documented options, the script authenticating from the environment.
  const auto log = calls();
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(),
              ::testing::StartsWith("mongosh\t--quiet\t--host=127.0.0.1\t--port=27017\t--eval\t"));
  EXPECT_THAT(log.back(), HasSubstr("db.getSiblingDB(\"admin\").auth(process.env."));
  EXPECT_THAT(log.back(), ::testing::EndsWith("JSON.stringify(db.serverStatus())"));
  for (const std::string& line : log) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
}

TEST_F(MongoIntegration, LegacyShellRunsAPrivateScriptFile) {
  install("mongo");
  configure(kUser, kPassword, "normal", 300);
  testing::CommandLineWatch watch({kPassword});
  EXPECT_EQ(setup("127.0.0.1", " 27018 ", kUser, kPassword),
            "connection established\nintegration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf()), "cli=mongo\nhost=127.0.0.1\nport=27018\nuser=" + kUser +
                                           "\npassword=" + kPassword + "\n");
  ratesAfterBaseline();
  watch.stop();
  EXPECT_THAT(watch.leaks(), IsEmpty());
  EXPECT_TRUE(watch.saw("mongo --quiet --host=127.0.0.1 --port=27018 /"));

  // Every run had its script in a 0600 file, removed once the shell was done.
  const auto log = calls();
  ASSERT_GE(log.size(), 4u);
  for (const std::string& line : log) {
    EXPECT_THAT(line, HasSubstr("\tscript-mode=600")) << line;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    ASSERT_GE(fields.size(), 2u) << line;
    const std::string& path = fields[fields.size() - 2];
    EXPECT_THAT(path, ::testing::EndsWith(".js")) << line;
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
}

TEST_F(MongoIntegration, NoUserMeansNoAuthenticationAndNoShellMeansNoSetup) {
  const testing::RunResult r = corvanel({"integrate"}, "10\n");
  EXPECT_THAT(r.out, HasSubstr("neither mongosh nor mongo detected on this server\n"));
  EXPECT_FALSE(std::filesystem::exists(conf()));

  install("mongosh");
  configure("", "");
  EXPECT_EQ(setup("localhost", "27017", "", ""),
            "connection established\nintegration setup was successful and config file updated\n");
  // A process named mongod on this host: its CPU is sampled.
  testing::ServerProcess mongod;
  const std::filesystem::path sleeper = mongod.dir() / "mongod";
  std::filesystem::copy_file(testing::findProgram("sleep"), sleeper);
  ASSERT_TRUE(mongod.start({sleeper.string(), "120"})) << mongod.log();
  ASSERT_TRUE(mongod.waitUntil([] { return executeCommand("pidof", {"mongod"}).has_value(); }));
  ratesAfterBaseline(true);
  const auto log = calls();
  EXPECT_EQ(log.front(),
            "mongosh\t--host=localhost\t--port=27017\t--eval\tprintjson(db.serverStatus())");
  EXPECT_EQ(log.back(),
            "mongosh\t--quiet\t--host=localhost\t--port=27017\t--eval\tJSON.stringify(db."
            "serverStatus())");
}

TEST_F(MongoIntegration, BrokenOutputWrongPasswordAndAHangingShell) {
  install("mongosh");
  configure(kUser, kPassword);
  ASSERT_EQ(setup("", "", kUser, kPassword),
            "connection established\nintegration setup was successful and config file updated\n");
  ratesAfterBaseline();

  // Output cut short: the gauges stay empty and the pass is skipped at the conversion of the
  // counters. The baseline it leaves has no counters, so the passes after it skip at once, one
  // with output in another shape as well as the first good one.
  struct Case {
    std::string mode, lastMessage;
  };
  const std::string skipping = "Skipping mongo sequence to prevent false incidents";
  for (const Case& c : {Case{"truncated", "mongo conversion error"}, Case{"shape", skipping}}) {
    configure(kUser, kPassword, c.mode);
    const json data = pass();
    EXPECT_EQ(statusEntry(data, "Mongo")["status"], 1) << c.mode;
    EXPECT_EQ(data["mongo"], emptyRecord(true)) << c.mode;
    const auto log = mongoLog(data);
    ASSERT_FALSE(log.empty()) << c.mode;
    EXPECT_EQ(log.back(), c.lastMessage) << c.mode;
    EXPECT_EQ(stored().at("insert"), "") << c.mode;
  }
  configure(kUser, kPassword);
  const json recovering = pass();
  EXPECT_EQ(recovering["mongo"], emptyRecord(true));
  EXPECT_THAT(mongoLog(recovering),
              ElementsAre("Skipping mongo sequence to prevent false incidents"));

  // The password changed on the server: the quick test fails and the collector does not run.
  configure(kUser, "rotated");
  const auto before = stored();
  const json refused = pass();
  EXPECT_EQ(statusEntry(refused, "Mongo")["status"], 0);
  EXPECT_EQ(refused["mongo"], emptyRecord(false));
  EXPECT_EQ(stored(), before);

  // A shell that never answers is killed at the deadline and the pass still posts: in the quick
  // test (the collector does not run), or in the collector (an empty record, not skipped).
  struct Hang {
    std::string mode;
    int status;
  };
  for (const Hang& h : {Hang{"hang", 0}, Hang{"hang_collect", 1}}) {
    configure(kUser, kPassword, h.mode);
    const auto start = std::chrono::steady_clock::now();
    const json hung = pass();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(statusEntry(hung, "Mongo")["status"], h.status) << h.mode;
    EXPECT_EQ(hung["mongo"], emptyRecord(false)) << h.mode;
    EXPECT_LT(took, std::chrono::seconds(50)) << h.mode;
    EXPECT_EQ(stored(), before) << h.mode;
  }
}

}  // namespace
}  // namespace corvanel
