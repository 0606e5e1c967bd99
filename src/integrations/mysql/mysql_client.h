// A thin owner of one MariaDB Connector/C connection, set up so that the agent never hurts the
// server it watches: TCP always (so "localhost" does not silently mean the Unix socket), no
// LOAD DATA LOCAL, bounded connect, read and write waits, the client named "corvanel" in the
// connection attributes, and a clean COM_QUIT (mysql_close) whenever the owner goes away.
#pragma once

#include <mysql.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanel {

// The connection settings, as the config file "mysql_integration.conf" holds them.
struct MysqlConfig {
  std::string Host, Port, User, Password;
};

// A text result: the column names and every row, a column being NULL or its text.
struct MysqlTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// A failed statement: whether running it or reading its result failed, and the client's text.
struct MysqlFailure {
  bool reading = false;
  std::string message;
};
template <typename T>
using MysqlResult = std::expected<T, MysqlFailure>;

// Seconds allowed for connecting and for each read and write on the connection.
inline constexpr unsigned kMysqlTimeoutSeconds = 10;

// The port as a number: all digits, 1 to 65535 ("33o6" and "" are refused).
[[nodiscard]] Result<unsigned> parseMysqlPort(std::string_view port);

class MysqlConnection {
 public:
  // Connects to database with the settings. The error is the client's text (never the
  // password).
  [[nodiscard]] static Result<MysqlConnection> open(const MysqlConfig& config,
                                                    const std::string& database);
  MysqlConnection(MysqlConnection&& other) noexcept;
  MysqlConnection& operator=(MysqlConnection&& other) noexcept;
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;
  ~MysqlConnection();

  [[nodiscard]] Status ping();
  // Runs a statement without parameters and reads its whole result as text.
  [[nodiscard]] MysqlResult<MysqlTable> query(std::string_view statement);
  // Runs a prepared statement with one text parameter bound (never spliced into the statement)
  // and reads the first column of every row as text (NULL as "").
  [[nodiscard]] MysqlResult<std::vector<std::string>> queryFirstColumn(
      std::string_view statement, const std::string& parameter);

 private:
  explicit MysqlConnection(MYSQL* handle) : handle_(handle) {}
  std::string error() const;
  MYSQL* handle_ = nullptr;
};

}  // namespace corvanel
