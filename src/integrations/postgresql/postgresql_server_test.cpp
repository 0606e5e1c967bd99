// The PostgreSQL integration against a real PostgreSQL 15 started here: a private cluster made
// with initdb in a temporary directory, the server on 127.0.0.1 and a private Unix socket, run
// as the unprivileged `postgres` user (the server refuses root). The agent is set up through
// `corvanel integrate`, passes run through `corvanel test` with load in between (made by the
// test over its own libpq sessions), and the records are checked against the server's own
// statistics read at the same moments.
#include "servers/postgresql_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/cmdline_watch.h"
#include "support/silent_listener.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::kPgBin;
using testing::PgOptions;
using testing::PgServer;
using testing::PgSession;
const std::string& kPassword = testing::kPgPassword;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;
using testing::SilentListener;

const std::string kHostPrompt = "enter postgresql host: ";
const std::string kModeMenu = "Select SSL mode\n1) disable\n2) require\nSSL mode: ";
const std::string kAfterHost =
    "enter postgresql port: enter postgresql user: enter postgresql password: " + kModeMenu;
const std::string kSetupDone =
    "connection established\nintegration setup was successful and config file updated\n";

// What the setup prints for a role without pg_monitor, but for the quoted role and ";\n".
const std::string kNoMonitorAdvice =
    "missing privilege: pg_monitor (other sessions' states and statements and the sizes of "
    "databases this role cannot connect to stay hidden)\n"
    "  grant it with: GRANT pg_monitor TO ";

// The eight counters as the storage file keeps them, and its time.
struct Counters {
  std::map<std::string, std::int64_t> v;
  std::int64_t operator[](const std::string& k) const { return v.at(k); }
};

const std::vector<std::string> kCounterKeys{
    "committed_transactions", "rollback_transactions", "read_disk_blocks", "rows_returned",
    "rows_selected",          "rows_inserted",         "rows_updated",     "rows_deleted"};

// The same counters as the server gives them right now, in one statement.
Counters serverCounters(PgSession& s, bool statements) {
  const std::string stmts =
      statements ? "(SELECT coalesce(sum(rows), 0) FROM pg_stat_statements), "
                   "(SELECT count(*) FROM pg_stat_statements WHERE query ~* '^select'), "
                   "(SELECT coalesce(sum(rows), 0) FROM pg_stat_statements WHERE query ~* "
                   "'^INSERT'), "
                   "(SELECT coalesce(sum(rows), 0) FROM pg_stat_statements WHERE query ~* "
                   "'^UPDATE'), "
                   "(SELECT coalesce(sum(rows), 0) FROM pg_stat_statements WHERE query ~* "
                   "'^DELETE')"
                 : "0, 0, 0, 0, 0";
  const auto r = s.rows(
      "SELECT (SELECT sum(xact_commit) FROM pg_stat_database), "
      "(SELECT sum(xact_rollback) FROM pg_stat_database), "
      "(SELECT buffers_checkpoint FROM pg_stat_bgwriter), " +
      stmts);
  Counters c;
  for (std::size_t i = 0; i < kCounterKeys.size(); ++i) c.v[kCounterKeys[i]] = std::stoll(r[0][i]);
  return c;
}

std::string twoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::vector<std::string> pgLog(const json& data) {
  std::vector<std::string> out;
  for (const json& e : data["log"]) {
    if (e["type_id"] == 1075) out.push_back(e["message"]);
  }
  return out;
}

class PostgresqlIntegration : public testing::AgentSessionTest {
 protected:
  void startServer(PgOptions o) {
    ASSERT_TRUE(std::filesystem::exists(kPgBin + "postgres"))
        << "PostgreSQL 15 is not installed; scripts/setup-tests.sh installs it";
    statements_ = o.statements;
    ASSERT_TRUE(pg_.start(o)) << pg_.log();
    std::filesystem::create_directories(home_.path() / "localstorage");
  }
  void TearDown() override {
    // Every connection the agent made was closed with a terminate message.
    EXPECT_THAT(pg_.log(), Not(HasSubstr("unexpected EOF on client connection")));
  }

  // The output after the host prompt, for answers host, port, user, password and mode.
  std::string setup(const std::string& port, const std::string& user, const std::string& password,
                    const std::string& mode, bool verbose = false) {
    return integrate("12", kHostPrompt,
                     "127.0.0.1\n" + port + "\n" + user + "\n" + password + "\n" + mode, verbose);
  }
  std::string port() const { return std::to_string(pg_.port()); }
  std::string conf() const { return home_.file("integrations/postgresql_integration.conf"); }
  std::string storagePath() const { return home_.file("localstorage/postgresql_integration"); }

  std::pair<Counters, std::int64_t> stored() const {
    Counters c;
    std::int64_t time = -1;
    std::ifstream in(storagePath());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      const std::string k = line.substr(0, eq);
      const std::int64_t v = std::stoll(line.substr(eq + 1));
      if (k == "last_update_timestamp") {
        time = v;
      } else {
        c.v[k] = v;
      }
    }
    return {c, time};
  }

  // Load in database app, on a session closed afterwards (its statistics then reach the
  // server's counters at once): commits, rollbacks and rows inserted, updated and deleted.
  static constexpr int kCommits = 40, kRollbacks = 5;
  static constexpr int kInserted = 4 * 50 + kRollbacks, kUpdated = 3 * 20, kDeleted = 20;
  void load() {
    {
      PgSession app = pg_.session("app");
      for (int i = 0; i < kCommits; ++i) app.exec("SELECT 1");
      for (int i = 0; i < 4; ++i) {
        app.exec("INSERT INTO t SELECT g, 0 FROM generate_series(" + std::to_string(i * 50 + 1) +
                 ", " + std::to_string(i * 50 + 50) + ") g");
      }
      for (int i = 0; i < 3; ++i) app.exec("UPDATE t SET v = v + 1 WHERE id <= 20");
      app.exec("DELETE FROM t WHERE id > 180");
      for (int i = 0; i < kRollbacks; ++i) {
        app.exec("BEGIN");
        app.exec("INSERT INTO t VALUES (0, 0)");
        app.exec("ROLLBACK");
      }
    }
    // Writes the dirtied buffers out: the checkpoint counter moves.
    pg_.session().exec("CHECKPOINT");
    // The closed session's figures are flushed when its backend exits.
    PgSession observer = pg_.session();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::int64_t before = stored().first["committed_transactions"];
    while (serverCounters(observer, statements_)["committed_transactions"] <
               before + kCommits + 8 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // First pass (the baseline), load, second pass: the second record, with the baselines the
  // server's own counters bracket.
  json twoPasses() {
    const json first = pass();
    EXPECT_EQ(statusEntry(first, "Postgresql")["config_status"], 1);
    EXPECT_EQ(statusEntry(first, "Postgresql")["status"], 1);
    EXPECT_EQ(first["postgresql"]["skip"], true);
    EXPECT_EQ(first["postgresql"]["committed_transactions"], "");
    EXPECT_THAT(pgLog(first),
                ::testing::ElementsAre("Skipping postgresql sequence to prevent false incidents"));
    const auto [b1, t1] = stored();
    firstBaseline_ = stored();
    load();
    waitPast(t1);

    PgSession observer = pg_.session();
    // Held open across the pass: one session idle inside a transaction.
    PgSession waiting = pg_.session("app");
    waiting.exec("BEGIN");
    waiting.exec("SELECT count(*) FROM t");
    const Counters ahead = serverCounters(observer, statements_);
    const std::string cacheAhead = observer.value(kCacheHit);
    const std::string sizeAhead =
        observer.value("SELECT sum(pg_database_size(datname)) FROM pg_database");
    const json second = pass();
    const Counters behind = serverCounters(observer, statements_);
    const std::string cacheBehind = observer.value(kCacheHit);
    const std::string sizeBehind =
        observer.value("SELECT sum(pg_database_size(datname)) FROM pg_database");
    waiting.exec("ROLLBACK");
    const auto [b2, t2] = stored();

    const json& r = second["postgresql"];
    std::cout << "record of the second pass:\n" << r.dump() << "\n";
    std::cout << "stored before it (t=" << t1 << ") and by it (t=" << t2 << "); the server's "
              << "counters just before and just after it:\n";
    for (const std::string& k : kCounterKeys) {
      std::cout << "  " << k << ": " << b1[k] << " -> " << b2[k] << "; server " << ahead[k]
                << " .. " << behind[k] << "\n";
    }
    std::cout << "  cache_hit server: " << cacheAhead << " .. " << cacheBehind
              << "; total size server: " << sizeAhead << " .. " << sizeBehind << "\n";

    EXPECT_EQ(r["skip"], false);
    EXPECT_TRUE(pgLog(second).empty());
    EXPECT_GT(t2, t1);
    const double seconds = static_cast<double>(t2 - t1);
    for (const std::string& k : kCounterKeys) {
      // The pass read the server's counters between the test's two readings.
      EXPECT_GE(b2[k], ahead[k]) << k;
      EXPECT_LE(b2[k], behind[k]) << k;
      const std::int64_t d = b2[k] - b1[k];
      EXPECT_EQ(r[k], d <= 0 ? "0" : twoDecimals(static_cast<double>(d) / seconds)) << k;
    }
    // The load, and the few statements of the agent's and the test's own sessions.
    const std::int64_t commits = b2["committed_transactions"] - b1["committed_transactions"];
    EXPECT_GE(b2["read_disk_blocks"] - b1["read_disk_blocks"], 1);
    EXPECT_GE(commits, kCommits + 8);
    EXPECT_LE(commits, kCommits + 8 + 80);
    // Without the statement statistics view, the first pass's five statements on it failed
    // after it had read the counters, and a failed statement counts as a rollback.
    EXPECT_EQ(b2["rollback_transactions"] - b1["rollback_transactions"],
              kRollbacks + (statements_ ? 0 : 5));

    EXPECT_EQ(r["database_count"], "4");
    EXPECT_EQ(r["database_deadlocks"], "0");
    EXPECT_THAT(r["total_disk_space"].get<std::string>(), ::testing::AnyOf(sizeAhead, sizeBehind));
    // Only database app counts, and nobody read it during the pass: numeric text as returned.
    EXPECT_EQ(r["cache_hit"], cacheBehind);
    EXPECT_EQ(cacheAhead, cacheBehind);
    EXPECT_THAT(r["cache_hit"].get<std::string>(), ::testing::MatchesRegex("[0-9]+\\.[0-9]{16}"));
    // The agent's own statement is the active one; the held transaction is the waiting one.
    EXPECT_EQ(r["active_connections"], "1");
    EXPECT_EQ(r["active_queries"], "1");
    EXPECT_EQ(r["waiting_queries"], "1");
    EXPECT_GE(std::stoi(r["idle_connections"].get<std::string>()), 1);  // the observer
    // Summed over the server's processes (it runs here, so there are some).
    EXPECT_GT(std::stod(r["memory"].get<std::string>()), 0.0);
    EXPECT_GE(std::stod(r["cpu"].get<std::string>()), 0.0);
    return second;
  }

  static constexpr const char* kCacheHit =
      "SELECT AVG(CASE WHEN (blks_read + blks_hit) = 0 THEN 0 ELSE (blks_hit * 100) / "
      "(blks_read + blks_hit) END) FROM pg_stat_database WHERE datname NOT IN "
      "('postgres', 'template0', 'template1')";

  PgServer pg_;
  bool statements_ = false;
  std::pair<Counters, std::int64_t> firstBaseline_;
};

TEST_F(PostgresqlIntegration, RatesFollowTheServerWithStatementStatistics) {
  startServer({.statements = true});
  testing::CommandLineWatch watch({kPassword});

  EXPECT_EQ(setup(port(), "mon", kPassword, "1"), kAfterHost + kSetupDone);
  EXPECT_EQ(testing::readFile(conf()), "host=127.0.0.1\nport=" + port() + "\nuser=mon\npassword=" +
                                           kPassword + "\nsslmode=disable\n");
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  EXPECT_EQ(testing::readFile(storagePath()),
            "committed_transactions=0\nrollback_transactions=0\nread_disk_blocks=0\n"
            "rows_returned=0\nrows_selected=0\nrows_inserted=0\nrows_updated=0\nrows_deleted=0\n"
            "last_update_timestamp=0\n");

  const json second = twoPasses();
  const auto [b2, t2] = stored();
  const json& r = second["postgresql"];
  const auto [b1, t1] = firstBaseline_;
  // Nothing else inserts, updates or deletes: exactly the load's rows.
  EXPECT_EQ(b2["rows_inserted"] - b1["rows_inserted"], kInserted);
  EXPECT_EQ(b2["rows_updated"] - b1["rows_updated"], kUpdated);
  EXPECT_EQ(b2["rows_deleted"] - b1["rows_deleted"], kDeleted);
  EXPECT_GE(b2["rows_returned"] - b1["rows_returned"], kCommits);
  EXPECT_NE(r["rows_inserted"], "0");

  // The server stops: the quick test fails, the collector does not run, the baseline stays.
  EXPECT_EQ(pg_.stop(), "exit status 0");
  const json gone = pass();
  EXPECT_EQ(statusEntry(gone, "Postgresql")["config_status"], 1);
  EXPECT_EQ(statusEntry(gone, "Postgresql")["status"], 0);
  EXPECT_EQ(gone["postgresql"]["skip"], false);
  EXPECT_EQ(gone["postgresql"]["committed_transactions"], "");
  EXPECT_EQ(stored().second, t2);
  EXPECT_THAT(setup(port(), "mon", kPassword, "1"),
              HasSubstr("could not open postgresql connection: connection to server at "
                        "\"127.0.0.1\", port " +
                        port() + " failed: Connection refused Is the server running"));

  watch.stop();
  EXPECT_TRUE(watch.saw(std::string(CORVANEL_BINARY) + " test"));
  EXPECT_THAT(watch.leaks(), ::testing::IsEmpty());
  for (const auto& post : svc_.requestsTo(fake::Endpoint::Statistics)) {
    EXPECT_THAT(post.body, Not(HasSubstr("w@t:c")));
  }
}

TEST_F(PostgresqlIntegration, RequiredTlsWithoutStatementStatistics) {
  startServer({.sslOnly = true});
  // The server takes TCP connections only over TLS: "disable" is refused, nothing is written.
  EXPECT_EQ(setup(port(), "mon", kPassword, "1"),
            kAfterHost +
                "could not open postgresql connection: connection to server at \"127.0.0.1\", "
                "port " +
                port() +
                " failed: FATAL:  no pg_hba.conf entry for host \"127.0.0.1\", user \"mon\", "
                "database \"postgres\", no encryption\n");
  EXPECT_FALSE(std::filesystem::exists(conf()));

  const std::string out = setup(port(), "mon", kPassword, "2", true);
  EXPECT_EQ(out, kAfterHost + "config:\n{Host:127.0.0.1 Port:" + port() +
                     " User:mon Sslmode:require}\nresults.item:\nmon\nresult:\ntrue\n" +
                     kSetupDone);
  EXPECT_THAT(testing::readFile(conf()), HasSubstr("\nsslmode=require\n"));

  // Without the statement statistics view their five rates are "0", silently.
  const json second = twoPasses();
  for (const char* k :
       {"rows_returned", "rows_selected", "rows_inserted", "rows_updated", "rows_deleted"}) {
    EXPECT_EQ(second["postgresql"][k], "0") << k;
  }
  EXPECT_NE(second["postgresql"]["committed_transactions"], "0");
}

TEST_F(PostgresqlIntegration, RefusedSettingsNameTheCause) {
  startServer({});
  {
    PgSession admin = pg_.session();
    admin.exec("CREATE ROLE outsider LOGIN PASSWORD 'pw'");
    admin.exec("CREATE ROLE hashed LOGIN PASSWORD 'no#pe'");
    admin.exec("REVOKE CONNECT ON DATABASE postgres FROM PUBLIC");
    admin.exec("GRANT CONNECT ON DATABASE postgres TO mon, hashed");
  }
  struct Case {
    std::string port, user, password, mode, output;
  };
  const std::string at =
      "could not open postgresql connection: connection to server at "
      "\"127.0.0.1\", port " +
      port() + " failed: FATAL:  ";
  const std::vector<Case> cases{
      {port(), "mon", "wrong " + kPassword, "1",
       at + "password authentication failed for user \"mon\"\n"},
      {port(), "ghost", kPassword, "1", at + "password authentication failed for user \"ghost\"\n"},
      {port(), "outsider", "pw", "1",
       at + "permission denied for database \"postgres\" DETAIL:  User does not have CONNECT "
            "privilege.\n"},
      {port().substr(0, 2) + "o" + port().substr(3), "mon", kPassword, "1",
       "could not open postgresql connection: invalid port number: \"" + port().substr(0, 2) + "o" +
           port().substr(3) + "\"\n"},
      // The server accepts it, the config file cannot hold it back unchanged.
      {port(), "hashed", "no#pe", "1",
       "connection established\n" + kNoMonitorAdvice +
           "\"hashed\";\n"
           "could not update config file: value of password contains "
           "\"#\", which the file cannot hold\nintegration setup failed\n"},
      {port(), "mon", kPassword, "3", "invalid input\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setup(c.port, c.user, c.password, c.mode), kAfterHost + c.output) << c.user;
    EXPECT_FALSE(std::filesystem::exists(conf())) << c.user;
  }

  // Set up, then the role loses its password: the pass fails the quick test, nothing stalls.
  ASSERT_EQ(setup(port(), "mon", kPassword, "1"), kAfterHost + kSetupDone);
  pg_.session().exec("ALTER ROLE mon PASSWORD 'changed'");
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "Postgresql")["status"], 0);
  EXPECT_EQ(data["postgresql"]["skip"], false);
  EXPECT_THAT(data.dump(), Not(HasSubstr("w@t:c")));
  EXPECT_THAT(pg_.log(), HasSubstr("password authentication failed for user \"mon\""));
}

// A role without pg_monitor passes the connection test; the setup names the grant, the role's
// name quoted as an identifier (case and quote kept), and still succeeds. Run by the
// administrator, that statement is what it takes: the next setup prints nothing more.
TEST_F(PostgresqlIntegration, SetupNamesTheMissingMonitorGrant) {
  startServer({});
  const std::string role = "Lack\"s";
  const std::string grant = "GRANT pg_monitor TO \"Lack\"\"s\";";
  PgSession admin = pg_.session();
  admin.exec("CREATE ROLE \"Lack\"\"s\" LOGIN PASSWORD 'pw'");
  EXPECT_EQ(setup(port(), role, "pw", "1"),
            kAfterHost + "connection established\n" + kNoMonitorAdvice + "\"Lack\"\"s\";\n" +
                "integration setup was successful and config file updated\n");
  EXPECT_TRUE(std::filesystem::exists(conf()));
  // `check` gives the same advice beside its passes, and the integration itself is ok.
  const testing::RunResult checked = corvanel({"check", "postgresql"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("Postgresql: ok\n")) << checked.out;
  EXPECT_THAT(checked.out, ::testing::HasSubstr("\n    grant it with: " + grant + "\n"));

  admin.exec(grant);
  EXPECT_EQ(setup(port(), role, "pw", "1"), kAfterHost + kSetupDone);
  EXPECT_THAT(corvanel({"check", "postgresql"}).out,
              ::testing::Not(::testing::HasSubstr("grant it")));
}

TEST_F(PostgresqlIntegration, SilentServerHitsTheTimeLimit) {
  SilentListener silent;
  std::filesystem::create_directories(home_.path() / "localstorage");
  const std::string p = std::to_string(silent.port());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      setup(p, "mon", kPassword, "1"),
      kAfterHost + "could not open postgresql connection: timeout expired after 10 seconds\n");
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "setup against a silent listener took " << elapsed << " s\n";
  EXPECT_GE(elapsed, 9.5);
  EXPECT_LE(elapsed, 20.0);

  // A pass against it ends too, with the integration failed.
  testing::writeFile(conf(),
                     "host=127.0.0.1\nport=" + p + "\nuser=mon\npassword=x\nsslmode=disable\n");
  const auto passStarted = std::chrono::steady_clock::now();
  const json data = pass();
  const double passElapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - passStarted).count();
  std::cout << "a pass against a silent listener took " << passElapsed << " s\n";
  EXPECT_EQ(statusEntry(data, "Postgresql")["status"], 0);
  EXPECT_LE(passElapsed, 40.0);
}

// Speaks just enough of the protocol to let a client in (authentication ok, ready for query),
// then reads whatever it sends and never answers a statement.
class MuteServer {
 public:
  MuteServer() : thread_([this] { serve(); }) {}
  ~MuteServer() {
    stop_ = true;
    thread_.join();
  }
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;
  int port() const { return listener_.port(); }
  // Whether a client closed with a terminate message ('X').
  bool sawTerminate() const { return terminated_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      bool greeted = false;
      while (!stop_) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (!greeted && in.size() >= 8) {
          // AuthenticationOk, then ReadyForQuery (idle).
          static const char hello[] = {'R', 0, 0, 0, 8, 0, 0, 0, 0, 'Z', 0, 0, 0, 5, 'I'};
          greeted = ::write(c, hello, sizeof hello) == static_cast<ssize_t>(sizeof hello);
          in.clear();
        } else if (greeted && in.ends_with(std::string("X\0\0\0\4", 5))) {
          terminated_ = true;  // Terminate: 'X', length 4, the client's last message
        }
      }
      ::close(c);
    }
  }

  SilentListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

TEST_F(PostgresqlIntegration, AnswerlessServerHitsTheStatementLimit) {
  MuteServer mute;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      setup(std::to_string(mute.port()), "mon", kPassword, "1"),
      kAfterHost + "could not query postgresql: no answer from the server within 10 seconds\n");
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "setup against a server that never answers a statement took " << elapsed << " s\n";
  EXPECT_GE(elapsed, 9.5);
  EXPECT_LE(elapsed, 20.0);
  EXPECT_TRUE(mute.sawTerminate());
}

}  // namespace
}  // namespace corvanel
