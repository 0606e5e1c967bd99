// A private MariaDB on 127.0.0.1 with the accounts the MySQL integration is tried with, shared by
// the server tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "integrations/mysql/mysql_client.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

// The monitoring account's password: everything a URL-style connection string would trip on
// except "#", which the config file cannot hold.
inline const std::string kMysqlPassword = R"(p@ss:w/? "q'x)";
inline const std::string kMysqlAdminPassword = "adm1n-pw";

inline std::string sqlText(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Accounts on 127.0.0.1 (the server does not resolve names): an administrator for the test's own
// readings, the monitoring account with the grants the integration needs, the same with a
// quote in its name and with "#" in its password, one that can connect but lacks PROCESS (a
// backtick in its name), and one without any grant.
inline std::string initSql() {
  std::string sql;
  auto user = [&](const std::string& name, const std::string& password, bool monitor) {
    const std::string account = sqlText(name) + "@'127.0.0.1'";
    sql += "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + sqlText(password) + ";\n";
    if (monitor) {
      sql += "GRANT PROCESS ON *.* TO " + account + ";\n";
      sql += "GRANT SELECT ON performance_schema.* TO " + account + ";\n";
    }
  };
  user("admin", kMysqlAdminPassword, false);
  sql += "GRANT ALL ON *.* TO 'admin'@'127.0.0.1' WITH GRANT OPTION;\n";
  user("mon", kMysqlPassword, true);
  user("o'mon", kMysqlPassword, true);
  user("hash", "p#ss", true);
  user("no`proc", "np-pw", false);
  sql += "GRANT SELECT ON performance_schema.* TO 'no`proc'@'127.0.0.1';\n";
  user("bare", "bare-pw", false);
  return sql;
}

class MariadbServer {
 public:
  // Creates the data directory once, then starts the server (on the port of the first start,
  // when it ran before) and waits until the administrator can connect.
  bool start() {
    const std::string mysqld = testing::findProgram("mysqld");
    if (mysqld.empty() || !install()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ <= 0) port_ = testing::freeLoopbackPort();
      const std::string d = proc_.dir().string();
      // Started as "mysqld" so that `pidof mysqld` finds it, as it finds a packaged server.
      std::vector<std::string> argv{mysqld,
                                    "--no-defaults",
                                    "--datadir=" + d + "/data",
                                    "--socket=" + d + "/mysqld.sock",
                                    "--pid-file=" + d + "/mysqld.pid",
                                    "--port=" + std::to_string(port_),
                                    "--bind-address=127.0.0.1",
                                    "--skip-name-resolve",
                                    "--performance-schema=ON",
                                    "--log-warnings=4",  // logs every aborted connection
                                    "--skip-log-bin",
                                    "--innodb-buffer-pool-size=16M",
                                    "--init-file=" + d + "/init.sql"};
      if (geteuid() == 0) argv.insert(argv.begin() + 2, "--user=root");
      if (!proc_.start(argv)) return false;
      if (proc_.waitUntil([this] { return admin().has_value(); }, std::chrono::seconds(60))) {
        return true;
      }
      proc_.stop();
      if (proc_.log().find("Address already in use") == std::string::npos) return false;
      port_ = -1;
    }
    return false;
  }
  std::string stop() { return proc_.stop(std::chrono::seconds(30)); }
  std::string log() const { return proc_.log(); }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

  std::optional<MysqlConnection> admin() const {
    auto c =
        MysqlConnection::open({"127.0.0.1", portText(), "admin", kMysqlAdminPassword}, "mysql");
    if (!c) return std::nullopt;
    return std::move(*c);
  }

 private:
  bool install() {
    if (installed_) return true;
    const std::string d = proc_.dir().string();
    testing::writeFile(proc_.dir() / "init.sql", initSql());
    std::vector<std::string> argv{testing::findProgram("mariadb-install-db"), "--no-defaults",
                                  "--datadir=" + d + "/data", "--skip-test-db",
                                  "--auth-root-authentication-method=normal"};
    if (geteuid() == 0) argv.push_back("--user=root");
    const RunResult r = testing::runProgram(argv, {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    installed_ = r.exitCode == 0;
    return installed_;
  }

  testing::ServerProcess proc_;
  int port_ = -1;
  bool installed_ = false;
};

}  // namespace corvanel::testing
