// The MySQL integration against a real MariaDB started here on 127.0.0.1 (its own data directory,
// socket, pid file and port; performance_schema on; grants enforced): set up through
// `corvanel integrate`, then collection passes (`corvanel test`) with load in between over a
// second connection, checked against the server's own counters and process list read at the
// same moment; then the failures an operator meets, none of which may stall a pass or show the
// password.
#include "servers/mysql_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/numbers.h"
#include "base/unicode.h"
#include "fake_service/fake_service.h"
#include "integrations/mysql/mysql_client.h"
#include "integrations/process_usage.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::MariadbServer;
const std::string& kPassword = testing::kMysqlPassword;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::ordered_json;
using testing::RunResult;

// One value of `SHOW GLOBAL STATUS` read by the administrator.
std::int64_t globalStatus(MysqlConnection& admin, const std::string& name) {
  auto t = admin.query("SHOW GLOBAL STATUS LIKE '" + name + "'");
  EXPECT_TRUE(t && t->rows.size() == 1) << name;
  if (!t || t->rows.size() != 1 || !t->rows[0][1]) return -1;
  return parseI64(*t->rows[0][1]).value_or(-1);
}

std::int64_t connectionId(MysqlConnection& c) {
  auto t = c.query("SELECT CONNECTION_ID()");
  EXPECT_TRUE(t && t->rows.size() == 1);
  return t && t->rows.size() == 1 ? parseI64(t->rows[0][0].value_or("")).value_or(-1) : -1;
}

const std::string kLastPrompt = "enter mysql password: ";

// The pids `pidof mysqld` lists now.
std::vector<std::string> mysqldPids() {
  return splitPids(trimSpace(testing::runProgram({"/bin/pidof", "mysqld"}, {}).out));
}

class MysqlIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::findProgram("mysqld").empty())
        << "mariadb-server is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(server_.start()) << server_.log();
    std::filesystem::create_directories(home_.path() / "localstorage");
  }
  void TearDown() override {
    // Every session the agent opened said goodbye: the server logs any it saw dropped. (The
    // test's own sessions may be cut by a stop that comes before the server read their goodbye.)
    std::istringstream log(server_.log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("Aborted connection") == std::string::npos) continue;
      EXPECT_TRUE(line.find("user: 'admin'") != std::string::npos ||
                  line.find("user: 'unauthenticated'") != std::string::npos)
          << line;
    }
  }

  // The output after the last prompt.
  std::string setup(const std::string& host, const std::string& port, const std::string& user,
                    const std::string& password, bool verbose = false) {
    const RunResult r = corvanel(verbose ? std::vector<std::string>{"integrate", "-v"}
                                         : std::vector<std::string>{"integrate"},
                                 "1\n" + host + "\n" + port + "\n" + user + "\n" + password + "\n");
    EXPECT_EQ(r.exitCode, testing::integrateExitFor(r)) << r.out << r.err;
    const std::size_t at = r.out.find(kLastPrompt);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? r.out : r.out.substr(at + kLastPrompt.size());
  }
  std::string setupMon() { return setup("127.0.0.1", server_.portText(), "mon", kPassword); }
  std::string conf() const { return home_.file("integrations/mysql_integration.conf"); }
  std::string storagePath() const { return home_.file("localstorage/mysql_integration"); }

  std::pair<std::int64_t, std::int64_t> stored() const {
    std::map<std::string, std::int64_t> v;
    std::ifstream in(storagePath());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
    }
    return {v["query"], v["last_update_timestamp"]};
  }

  static std::vector<std::string> mysqlLog(const json& data) {
    std::vector<std::string> out;
    for (const json& e : data["log"]) {
      if (e["type_id"] == 1060) out.push_back(e["message"]);
    }
    return out;
  }

  MariadbServer server_;
};

json emptyRecord(bool skip) {
  return json{{"threads_count", ""},
              {"max_used_connections", ""},
              {"have_query_cache", ""},
              {"com_select", ""},
              {"com_delete", ""},
              {"questions", ""},
              {"query", ""},
              {"cpu", ""},
              {"memory", ""},
              {"process_lists", nullptr},
              {"skip", skip}};
}

TEST_F(MysqlIntegration, SetupTestsTheAccount) {
  const std::string closed = std::to_string(testing::freeLoopbackPort());
  struct Case {
    std::string name, host, port, user, password, output;
  };
  const std::string port = server_.portText();
  const std::vector<Case> refused{
      {"wrong password", "127.0.0.1", port, "mon", "not-it",
       "could not open mysql connection: Error 1045: Access denied for user "
       "'mon'@'127.0.0.1' (using password: YES)\n"},
      {"no grants", "127.0.0.1", port, "bare", "bare-pw",
       "could not open mysql connection: Error 1044: Access denied for user "
       "'bare'@'127.0.0.1' to database 'performance_schema'\n"},
      {"server down", "127.0.0.1", closed, "mon", kPassword,
       "could not open mysql connection: Error 2002: Can't connect to server on '127.0.0.1' "},
      {"port not all digits", "127.0.0.1", "33o6", "mon", kPassword,
       "could not open mysql connection: invalid port \"33o6\": expected a number from 1 to "
       "65535\n"},
  };
  for (const Case& c : refused) {
    // The system's reason in parentheses after a refused connection varies; the rest is fixed.
    const std::string out = setup(c.host, c.port, c.user, c.password);
    EXPECT_THAT(out, StartsWith(c.output)) << c.name;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name;
    EXPECT_FALSE(std::filesystem::exists(conf())) << c.name;
  }

  // The same refusals in a pass: the quick test fails, no record, no password anywhere.
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{"mon", "wrong-pw-7"}, {"bare", "bare-pw"}}) {
    testing::writeFile(conf(), "host=127.0.0.1\nport=" + port + "\nuser=" + user +
                                   "\npassword=" + password + "\n");
    const json data = pass();
    EXPECT_EQ(statusEntry(data, "Mysql")["config_status"], 1) << user;
    EXPECT_EQ(statusEntry(data, "Mysql")["status"], 0) << user;
    EXPECT_EQ(data["mysql"], emptyRecord(false)) << user;
    EXPECT_THAT(data.dump(), Not(HasSubstr(password))) << user;
  }
  std::filesystem::remove(conf());

  // "#" reaches the server intact, but the config file could not give it back.
  EXPECT_EQ(setup("127.0.0.1", port, "hash", "p#ss"),
            "connection established\ncould not update config file: value of password contains "
            "\"#\", which the file cannot hold\nintegration setup failed\n");
  EXPECT_FALSE(std::filesystem::exists(conf()));

  // A quote in the user name is a value, not SQL.
  EXPECT_EQ(setup("127.0.0.1", port, "o'mon", kPassword),
            "connection established\nintegration setup was successful and config file updated\n");

  // "localhost" is TCP to the given port (the server's socket is elsewhere); the port is
  // lower-cased and trimmed; the password never reaches the screen.
  const std::string out = setup(" localhost ", " " + port + " ", "mon", kPassword, true);
  EXPECT_THAT(out, StartsWith("config:\n{Host:localhost Port:" + port +
                              " User:mon}\n"
                              "results.item:\nmon\nresults.item:\n"));
  EXPECT_THAT(out, HasSubstr("results.item:\nInnoDB\n"));
  EXPECT_THAT(out, HasSubstr("result:\ntrue\nconnection established\n"
                             "integration setup was successful and config file updated\n"));
  EXPECT_THAT(out, Not(HasSubstr("p@ss")));
  EXPECT_EQ(testing::readFile(conf()),
            "host=localhost\nport=" + port + "\nuser=mon\npassword=" + kPassword + "\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_EQ(testing::readFile(storagePath()), "query=0\nlast_update_timestamp=0\n");

  // During a pass the agent's sessions carry its name, for a DBA looking at the server.
  std::atomic<bool> done{false};
  std::set<std::string> names;
  std::thread watcher([&] {
    auto admin = server_.admin();
    ASSERT_TRUE(admin);
    while (!done) {
      auto t = admin->query(
          "SELECT a.ATTR_VALUE FROM performance_schema.session_connect_attrs a "
          "JOIN information_schema.PROCESSLIST p ON p.ID = a.PROCESSLIST_ID "
          "WHERE a.ATTR_NAME = 'program_name' AND p.USER = 'mon'");
      if (t) {
        for (const auto& row : t->rows) names.insert(row[0].value_or(""));
      }
    }
  });
  const json data = pass();
  done = true;
  watcher.join();
  EXPECT_EQ(statusEntry(data, "Mysql")["status"], 1);
  EXPECT_THAT(data.dump(), Not(HasSubstr("p@ss")));
  EXPECT_EQ(names, std::set<std::string>{"corvanel"});
}

TEST_F(MysqlIntegration, PassesFollowTheServer) {
  ASSERT_EQ(setupMon(),
            "connection established\nintegration setup was successful and config file updated\n");
  auto admin = server_.admin();
  ASSERT_TRUE(admin);

  // First pass: the baseline only.
  const std::int64_t q0 = globalStatus(*admin, "Queries");
  const json first = pass();
  const std::int64_t q1 = globalStatus(*admin, "Queries");
  EXPECT_EQ(statusEntry(first, "Mysql")["config_status"], 1);
  EXPECT_EQ(statusEntry(first, "Mysql")["status"], 1);
  EXPECT_EQ(first["mysql"], emptyRecord(true));
  EXPECT_THAT(mysqlLog(first),
              ::testing::ElementsAre("Skipping mysql sequence to prevent false incidents"));
  const auto [s1, t1] = stored();
  EXPECT_GT(s1, q0);
  EXPECT_LT(s1, q1);

  // Load over the administrator's connection, then the second pass in a later second.
  constexpr int kLoad = 300;
  waitPast(t1);
  for (int i = 0; i < kLoad; ++i) ASSERT_TRUE(admin->query("SELECT " + std::to_string(i)));
  const std::int64_t adminId = connectionId(*admin);
  const std::int64_t q2 = globalStatus(*admin, "Queries");
  const std::int64_t sel2 = globalStatus(*admin, "Com_select");
  const std::vector<std::string> pidsBefore = mysqldPids();
  const json second = pass();
  const std::vector<std::string> pidsAfter = mysqldPids();
  const std::int64_t q3 = globalStatus(*admin, "Queries");
  const std::int64_t threads3 = globalStatus(*admin, "Threads_connected");
  const std::int64_t sel3 = globalStatus(*admin, "Com_select");
  const auto [s2, t2] = stored();
  std::cout << "server's own Queries around the second pass: " << q2 << " before, " << q3
            << " after; the pass stored " << s2 << " at " << t2 << " over the baseline " << s1
            << " at " << t1 << "; Com_select " << sel2 << " before, " << sel3
            << " after; Threads_connected after " << threads3 << "\nrecord of the second pass:\n"
            << second["mysql"].dump() << "\n";
  ASSERT_GT(t2, t1);
  EXPECT_GT(s2, q2);
  EXPECT_LT(s2, q3);
  // The load and the readings in between, plus the agent's own statements of both passes.
  EXPECT_GE(s2 - s1, kLoad + 3);
  EXPECT_LE(s2 - s1, kLoad + 3 + 40);
  const json& m = second["mysql"];
  EXPECT_EQ(m["skip"], false);
  EXPECT_EQ(m["query"],
            formatTwoDecimals(static_cast<double>(s2 - s1) / static_cast<double>(t2 - t1)));
  // The process probe finds the server as `pidof mysqld` does. Another mysqld on this host (the
  // server of another test run) gives it more than one pid: it then falls back and may say so,
  // as on any such host, and its figures cannot be compared with this server's.
  const bool alone = pidsBefore.size() == 1 && pidsAfter == pidsBefore;
  for (const std::string& line : mysqlLog(second)) {
    EXPECT_FALSE(alone) << line;
    EXPECT_THAT(line, StartsWith("failed to get mysql cpu and memory: ")) << second["log"].dump();
  }

  // Status values as the server gave them, within what it reported around the pass.
  const auto number = [](const json& v) { return parseI64(v.get<std::string>()).value_or(-1); };
  EXPECT_GE(number(m["com_select"]), sel2);
  EXPECT_LE(number(m["com_select"]), sel3);
  EXPECT_GE(number(m["threads_count"]), 3);  // the administrator and the agent's two
  EXPECT_GE(number(m["max_used_connections"]), number(m["threads_count"]));
  EXPECT_GE(number(m["questions"]), kLoad);
  EXPECT_GE(number(m["com_delete"]), 0);
  EXPECT_EQ(m["have_query_cache"], "yes");
  // The agent's sessions are gone. The server counts a session until it has handled its goodbye,
  // which may come a moment after the agent exited.
  EXPECT_TRUE(testing::eventually([&] {
    return globalStatus(*admin, "Threads_connected") < number(m["threads_count"]);
  })) << "Threads_connected right after the pass: "
      << threads3;

  // The process list: the administrator's idle session and the agent's own, lower-cased.
  ASSERT_TRUE(m["process_lists"].is_array());
  std::map<std::string, json> byId;
  for (const json& row : m["process_lists"]) byId[row["id"]] = row;
  EXPECT_EQ(byId.size(), m["process_lists"].size());
  ASSERT_TRUE(byId.contains(std::to_string(adminId))) << m["process_lists"].dump();
  const json& idle = byId[std::to_string(adminId)];
  EXPECT_EQ(idle["user"], "admin");
  EXPECT_EQ(idle["db"], "mysql");
  EXPECT_EQ(idle["command"], "sleep");
  EXPECT_EQ(idle["info"], "");
  EXPECT_THAT(idle["host"].get<std::string>(), StartsWith("127.0.0.1:"));
  int own = 0;
  for (const json& row : m["process_lists"]) {
    if (row["info"] == "show processlist") {
      ++own;
      EXPECT_EQ(row["user"], "mon");
      EXPECT_EQ(row["db"], "information_schema");
      EXPECT_EQ(row["command"], "query");
    }
  }
  EXPECT_EQ(own, 1);

  // The server process: the resident size ps reports is the kernel's, as /proc shows it now.
  if (alone) {
    std::int64_t rssKib = -1;
    std::ifstream procStatus("/proc/" + pidsAfter.front() + "/status");
    for (std::string line; std::getline(procStatus, line);) {
      if (line.starts_with("VmRSS:")) rssKib = std::stoll(line.substr(6));
    }
    const double memory = parseF64(m["memory"].get<std::string>()).value_or(0);
    std::cout << "memory " << m["memory"] << " MiB; VmRSS now " << rssKib << " kB\n";
    EXPECT_GT(memory, 10.0);
    EXPECT_NEAR(memory, static_cast<double>(rssKib) / 1024, memory * 0.2);
  } else {
    std::cout << "another mysqld ran beside this test's server (pidof mysqld: "
              << ::testing::PrintToString(pidsBefore) << " before the pass, "
              << ::testing::PrintToString(pidsAfter) << " after): memory " << m["memory"]
              << " not compared\n";
  }
  EXPECT_GE(parseF64(m["cpu"].get<std::string>()).value_or(-1), 0.0);
  EXPECT_NE(m["cpu"], "");

  // The server goes away: the quick test fails, the collector does not run, the baseline stays.
  admin.reset();
  EXPECT_EQ(server_.stop(), "exit status 0");
  const RunResult gone = corvanel({"test"});
  EXPECT_EQ(gone.exitCode, 0);
  const auto posts = svc_.requestsTo(fake::Endpoint::Statistics);
  ASSERT_FALSE(posts.empty());
  const json goneData = json::parse(posts.back().body)["data"];
  EXPECT_EQ(statusEntry(goneData, "Mysql")["config_status"], 1);
  EXPECT_EQ(statusEntry(goneData, "Mysql")["status"], 0);
  EXPECT_EQ(goneData["mysql"], emptyRecord(false));
  EXPECT_EQ(stored(), std::make_pair(s2, t2));
  EXPECT_THAT(posts.back().body + gone.out + gone.err, Not(HasSubstr("p@ss")));

  // Back with fresh counters, lower than the stored ones: "0", and the new baseline kept.
  ASSERT_TRUE(server_.start()) << server_.log();
  waitPast(t2);
  const json back = pass();
  const auto [s4, t4] = stored();
  EXPECT_LT(s4, s2);
  EXPECT_GT(t4, t2);
  EXPECT_EQ(back["mysql"]["skip"], false);
  EXPECT_EQ(back["mysql"]["query"], "0");
  EXPECT_NE(back["mysql"]["threads_count"], "");

  // The server does log a client that leaves without a goodbye, so the check above can fail.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server_.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.log().find("user: 'unauthenticated'") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(server_.log(), HasSubstr("Aborted connection"));
}

// Something that accepts connections and never speaks: setup and a pass each end at the
// connection time limit instead of hanging.
// An account without PROCESS passes the connection test; the setup names the grant, quoted so the
// backtick in the name stays part of it, and still succeeds. Run by the administrator, that
// statement is what it takes: the next setup prints nothing more.
TEST_F(MysqlIntegration, SetupNamesTheMissingProcessGrant) {
  const std::string grant = "GRANT PROCESS ON *.* TO `no``proc`@`127.0.0.1`;";
  const std::string done = "integration setup was successful and config file updated\n";
  EXPECT_EQ(setup("127.0.0.1", server_.portText(), "no`proc", "np-pw"),
            "connection established\n"
            "missing privilege: PROCESS (the process list shows only this account's own "
            "connections)\n"
            "  grant it with: " +
                grant + "\n" + done);
  EXPECT_TRUE(std::filesystem::exists(conf()));
  // `check` gives the same advice beside its passes, and the integration itself is ok.
  const RunResult checked = corvanel({"check", "mysql"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("Mysql: ok\n")) << checked.out;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("\n    grant it with: " + grant + "\n"));

  auto admin = server_.admin();
  ASSERT_TRUE(admin);
  const auto granted = admin->query(grant);
  ASSERT_TRUE(granted) << granted.error().message;
  EXPECT_EQ(setup("127.0.0.1", server_.portText(), "no`proc", "np-pw"),
            "connection established\n" + done);
  EXPECT_THAT(corvanel({"check", "mysql"}).out, ::testing::Not(::testing::HasSubstr("grant it")));
}

TEST_F(MysqlIntegration, SilentListenerHitsTheTimeLimit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 8), 0);  // the kernel completes the handshakes; nobody ever answers
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  const auto start = std::chrono::steady_clock::now();
  const std::string out = setup("127.0.0.1", port, "mon", kPassword);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "setup against a silent listener: " << out << "after " << seconds << " s\n";
  EXPECT_EQ(out,
            "could not open mysql connection: Error 2013: Lost connection to server at "
            "'handshake: reading initial communication packet', system error: 110\n");
  EXPECT_GE(seconds, kMysqlTimeoutSeconds - 0.5);
  EXPECT_LT(seconds, kMysqlTimeoutSeconds + 5);

  // A config written by hand against it: the pass's quick test gives up the same way.
  testing::writeFile(conf(), "host=127.0.0.1\nport=" + port + "\nuser=mon\npassword=x\n");
  const auto passStart = std::chrono::steady_clock::now();
  const json data = pass();
  const double passSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - passStart).count();
  std::cout << "pass against a silent listener: " << passSeconds << " s\n";
  EXPECT_EQ(statusEntry(data, "Mysql")["status"], 0);
  EXPECT_EQ(data["mysql"], emptyRecord(false));
  EXPECT_LT(passSeconds, kMysqlTimeoutSeconds + 20);
  close(fd);
}

}  // namespace
}  // namespace corvanel
