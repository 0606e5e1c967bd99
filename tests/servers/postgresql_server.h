// A private PostgreSQL 15 cluster on 127.0.0.1 and a private socket, run as the `postgres` user,
// shared by the server tests.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

inline const std::string kPgBin = "/usr/lib/postgresql/15/bin/";
// Every character that would change a connection URL, a blank and both quotes ("#" cannot be
// held by the config file; the PostgreSQL test shows setup refusing it).
inline const std::string kPgPassword = "w@t:c/h?er 'q\"x";

// The server refuses to run as root: as root, run it as the `postgres` user the package made.
inline std::vector<std::string> unprivileged(std::vector<std::string> argv) {
  if (::geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups"});
  }
  return argv;
}

inline bool giveToPostgresUser(const std::filesystem::path& p) {
  if (::geteuid() != 0) return true;
  const passwd* pw = ::getpwnam("postgres");
  return pw != nullptr && ::chown(p.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// A libpq session of the test's own (load and observation), closed when it goes.
class PgSession {
 public:
  PgSession(const std::string& socketDir, int port, const std::string& db = "postgres") {
    const std::string p = std::to_string(port);
    const char* keys[] = {"host", "port", "user", "dbname", "application_name", nullptr};
    const char* values[] = {socketDir.c_str(), p.c_str(), "postgres", db.c_str(), "test", nullptr};
    conn_ = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~PgSession() { PQfinish(conn_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // The rows of sql, each column as its text ("" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_, sql.c_str()), PQclear);
    const ExecStatusType s = PQresultStatus(r.get());
    EXPECT_TRUE(s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK)
        << sql << ": " << PQresultErrorMessage(r.get());
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(r.get()); ++c) row.emplace_back(PQgetvalue(r.get(), i, c));
      out.push_back(std::move(row));
    }
    return out;
  }
  void exec(const std::string& sql) { (void)rows(sql); }
  std::string value(const std::string& sql) {
    const auto r = rows(sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }
  std::string literal(const std::string& text) {
    char* q = PQescapeLiteral(conn_, text.data(), text.size());
    std::string out = q;
    PQfreemem(q);
    return out;
  }

 private:
  PGconn* conn_ = nullptr;
};

struct PgOptions {
  bool statements = false;  // pg_stat_statements loaded and created
  bool sslOnly = false;     // ssl=on with a throwaway certificate; TCP only over TLS
};

class PgServer {
 public:
  bool start(PgOptions o) {
    const std::string d = proc_.dir().string();
    if (!giveToPostgresUser(proc_.dir())) return false;
    const testing::EnvList env{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    const auto init = testing::runProgram(
        unprivileged({kPgBin + "initdb", "-D", d + "/data", "-U", "postgres", "--auth-local=trust",
                      "--auth-host=scram-sha-256", "--no-sync", "--no-instructions", "-E", "UTF8",
                      "--locale=C"}),
        env);
    if (init.exitCode != 0) {
      std::cerr << init.out << init.err;
      return false;
    }
    testing::writeFile(proc_.dir() / "hba.conf", std::string("local all all trust\n") +
                                                     (o.sslOnly ? "hostssl" : "host") +
                                                     " all all 127.0.0.1/32 scram-sha-256\n");
    std::vector<std::string> settings{"listen_addresses=127.0.0.1", "unix_socket_directories=" + d,
                                      "hba_file=" + d + "/hba.conf", "fsync=off",
                                      "max_connections=20", "shared_buffers=16MB",
                                      // An autovacuum worker would show as one more active
                                      // connection and move the figures under the test.
                                      "autovacuum=off"};
    if (o.statements) settings.push_back("shared_preload_libraries=pg_stat_statements");
    if (o.sslOnly) {
      const auto cert = testing::runProgram(
          {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/server.key", "-out",
           d + "/server.crt", "-days", "2", "-subj", "/CN=127.0.0.1"},
          env);
      if (cert.exitCode != 0 || !giveToPostgresUser(d + "/server.key") ||
          !giveToPostgresUser(d + "/server.crt")) {
        std::cerr << cert.err;
        return false;
      }
      std::filesystem::permissions(d + "/server.key", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
      settings.insert(settings.end(), {"ssl=on", "ssl_cert_file=" + d + "/server.crt",
                                       "ssl_key_file=" + d + "/server.key"});
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testing::freeLoopbackPort();
      std::vector<std::string> argv{kPgBin + "postgres", "-D", d + "/data", "-p",
                                    std::to_string(port_)};
      for (const std::string& s : settings) argv.insert(argv.end(), {"-c", s});
      if (!proc_.start(unprivileged(argv))) return false;
      if (proc_.waitUntil([this] { return ready(); })) break;
      proc_.stop();
      // Another process took the port between our probe and the server's bind: try another.
      if (proc_.log().find("could not bind") == std::string::npos) return false;
      port_ = -1;
    }
    if (port_ < 0) return false;
    PgSession admin = session();
    admin.exec("CREATE ROLE mon LOGIN PASSWORD " + admin.literal(kPgPassword));
    admin.exec("GRANT pg_monitor TO mon");
    admin.exec("CREATE DATABASE app");
    if (o.statements) admin.exec("CREATE EXTENSION pg_stat_statements");
    PgSession app = session("app");
    app.exec("CREATE TABLE t (id int, v int)");
    return true;
  }

  bool ready() const {
    const std::string p = std::to_string(port_);
    const std::string d = proc_.dir().string();
    const char* keys[] = {"host", "port", "user", "dbname", nullptr};
    const char* values[] = {d.c_str(), p.c_str(), "postgres", "postgres", nullptr};
    return PQpingParams(keys, values, 0) == PQPING_OK;
  }
  PgSession session(const std::string& db = "postgres") const {
    return PgSession(proc_.dir().string(), port_, db);
  }
  std::string stop() { return proc_.stop(); }
  int port() const { return port_; }
  std::string log() const { return proc_.log(); }

 private:
  testing::ServerProcess proc_;
  int port_ = -1;
};

}  // namespace corvanel::testing
