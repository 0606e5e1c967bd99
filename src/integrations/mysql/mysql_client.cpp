// MariaDB Connector/C behind the agent's own failure values. Every handle is closed with
// mysql_close, which says goodbye to the server, so it never logs an aborted connection.
#include "integrations/mysql/mysql_client.h"

#include <memory>
#include <utility>

#include "base/numbers.h"
#include "integrations/mysql/mariadb_library.h"

namespace corvanel {
namespace {

// A prepared statement keeps its error on its own handle, so failures in queryFirstColumn are read
// here and not through MysqlConnection::error(). Both give the same form, such as "Error 1045: "
// followed by the client's text.
std::string stmtError(MYSQL_STMT* stmt) {
  return "Error " + std::to_string(mariadb().mysql_stmt_errno(stmt)) + ": " +
         mariadb().mysql_stmt_error(stmt);
}

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mariadb().mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const { mariadb().mysql_free_result(r); }
};

}  // namespace

// The character and length checks run before parseU64, so signs, spaces and long digit strings
// never reach it. "3306" gives 3306 and "00080" gives 80; "99999" passes the digit check but is
// refused by the range, as is "0".
Result<unsigned> parseMysqlPort(std::string_view port) {
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string_view::npos;
  // The empty failure text is never shown: whatever made value a failure, the message below is
  // built from the port as given.
  const auto value = digits ? parseU64(port) : fail("");
  if (!value || *value < 1 || *value > 65535) {
    return fail("invalid port \"" + std::string(port) + "\": expected a number from 1 to 65535");
  }
  return static_cast<unsigned>(*value);
}

Result<MysqlConnection> MysqlConnection::open(const MysqlConfig& config,
                                              const std::string& database) {
  // The port is checked first, so a malformed one is reported without loading the library or
  // touching the network.
  const auto port = parseMysqlPort(config.Port);
  if (!port) return std::unexpected(port.error());
  if (const auto loaded = loadMariadb(); !loaded) return std::unexpected(loaded.error());
  MYSQL* handle = mariadb().mysql_init(nullptr);
  if (handle == nullptr) return fail("out of memory");
  // The owner takes the handle at once, so each return below closes it through the destructor.
  MysqlConnection conn(handle);

  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned timeout = kMysqlTimeoutSeconds;
  // A server may answer a query with a request for a local file; never grant it.
  const unsigned localInfile = 0;
  // The options take effect when the connection is made, so all of them must be set between
  // mysql_init and mysql_real_connect.
  mariadb().mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &protocol);
  mariadb().mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mariadb().mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mariadb().mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mariadb().mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  mariadb().mysql_optionsv(handle, MYSQL_OPT_CONNECT_ATTR_ADD, "program_name", "corvanel");

  // An empty host is the local server, over TCP as everything else.
  const std::string host = config.Host.empty() ? "localhost" : config.Host;
  if (mariadb().mysql_real_connect(handle, host.c_str(), config.User.c_str(),
                                   config.Password.c_str(), database.c_str(), *port, nullptr,
                                   0) == nullptr) {
    // The error text is copied out of the handle before conn is destroyed and closes it.
    return fail(conn.error());
  }
  return conn;
}

// The source is left with a null handle, so its destructor does nothing and the connection is
// closed once.
MysqlConnection::MysqlConnection(MysqlConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

MysqlConnection& MysqlConnection::operator=(MysqlConnection&& other) noexcept {
  // Without this check a self-move would close the handle and then keep the dangling pointer.
  if (this != &other) {
    if (handle_ != nullptr) mariadb().mysql_close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

MysqlConnection::~MysqlConnection() {
  if (handle_ != nullptr) mariadb().mysql_close(handle_);
}

// Describes the latest failure on the handle, so it must be called before another client call
// replaces that state.
std::string MysqlConnection::error() const {
  return "Error " + std::to_string(mariadb().mysql_errno(handle_)) + ": " +
         mariadb().mysql_error(handle_);
}

Status MysqlConnection::ping() {
  if (mariadb().mysql_ping(handle_) != 0) return fail(error());
  return {};
}

// MysqlFailure.reading is false when the server or client refused the statement and true when its
// result could not be fetched. The whole result is buffered here, which leaves the connection free
// for the next statement.
MysqlResult<MysqlTable> MysqlConnection::query(std::string_view statement) {
  if (mariadb().mysql_real_query(handle_, statement.data(), statement.size()) != 0) {
    return std::unexpected(MysqlFailure{false, error()});
  }
  std::unique_ptr<MYSQL_RES, ResultFreer> res(mariadb().mysql_store_result(handle_));
  MysqlTable table;
  if (!res) {
    // No result set at all (a statement that returns no rows) is not a failure.
    if (mariadb().mysql_field_count(handle_) == 0) return table;
    return std::unexpected(MysqlFailure{true, error()});
  }
  const unsigned n = mariadb().mysql_num_fields(res.get());
  const MYSQL_FIELD* fields = mariadb().mysql_fetch_fields(res.get());
  for (unsigned i = 0; i < n; ++i)
    table.columns.emplace_back(fields[i].name, fields[i].name_length);
  while (MYSQL_ROW row = mariadb().mysql_fetch_row(res.get())) {
    // The lengths belong to the row just fetched and must be read again for each one. They also
    // keep values with embedded zero bytes whole.
    const unsigned long* lengths = mariadb().mysql_fetch_lengths(res.get());
    auto& out = table.rows.emplace_back();
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] == nullptr) {
        // NULL stays distinct from an empty string, and keeps its place so that row cells line up
        // with table.columns.
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  return table;
}

MysqlResult<std::vector<std::string>> MysqlConnection::queryFirstColumn(
    std::string_view statement, const std::string& parameter) {
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt(mariadb().mysql_stmt_init(handle_));
  if (!stmt) return std::unexpected(MysqlFailure{false, error()});
  auto queryFailure = [&] { return std::unexpected(MysqlFailure{false, stmtError(stmt.get())}); };
  auto readFailure = [&] { return std::unexpected(MysqlFailure{true, stmtError(stmt.get())}); };
  if (mariadb().mysql_stmt_prepare(stmt.get(), statement.data(), statement.size()) != 0) {
    return queryFailure();
  }
  MYSQL_BIND param{};
  // The bind holds pointers only, so paramLength and parameter must stay alive until
  // mysql_stmt_execute has sent them.
  unsigned long paramLength = parameter.size();
  param.buffer_type = MYSQL_TYPE_STRING;
  param.buffer = const_cast<char*>(parameter.data());
  param.buffer_length = parameter.size();
  param.length = &paramLength;
  if (mariadb().mysql_stmt_bind_param(stmt.get(), &param) != 0) return queryFailure();
  // The client works out max_length while storing the result only if this is set beforehand.
  // Without it the buffer below would be sized from zero.
  const my_bool updateMaxLength = 1;
  mariadb().mysql_stmt_attr_set(stmt.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
  if (mariadb().mysql_stmt_execute(stmt.get()) != 0) return queryFailure();
  if (mariadb().mysql_stmt_store_result(stmt.get()) != 0) return readFailure();

  std::unique_ptr<MYSQL_RES, ResultFreer> meta(mariadb().mysql_stmt_result_metadata(stmt.get()));
  std::vector<std::string> values;
  // A statement that yields no result set has no metadata and gives an empty list, not a failure.
  if (!meta || mariadb().mysql_num_fields(meta.get()) == 0) return values;
  const unsigned columns = mariadb().mysql_num_fields(meta.get());
  // The first column's widest value sizes the buffer; the others are not read.
  std::vector<MYSQL_BIND> binds(columns);
  // If the widest value has 12 bytes the buffer gets 13; the extra byte keeps it non-empty when
  // there are no rows or only empty values.
  std::string buffer(mariadb().mysql_fetch_fields(meta.get())[0].max_length + 1, '\0');
  unsigned long length = 0;
  my_bool isNull = 0;
  binds[0].buffer_type = MYSQL_TYPE_STRING;
  binds[0].buffer = buffer.data();
  binds[0].buffer_length = buffer.size();
  binds[0].length = &length;
  binds[0].is_null = &isNull;
  // The client expects one bind per result column, so the unread columns get a NULL type that
  // needs no buffer.
  for (unsigned i = 1; i < columns; ++i) binds[i].buffer_type = MYSQL_TYPE_NULL;
  if (mariadb().mysql_stmt_bind_result(stmt.get(), binds.data()) != 0) return readFailure();
  for (;;) {
    const int rc = mariadb().mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return readFailure();
    // Truncation counts as a failure only when the first column did not fit: with a 13-byte
    // buffer, a length of 20 is refused and a length of 12 is kept.
    if (rc == MYSQL_DATA_TRUNCATED && length > buffer.size()) return readFailure();
    // The buffer is shared by all rows, so length marks what belongs to this one: "CSV" after
    // "InnoDB" is cut at 3 bytes, leaving out the older tail.
    values.emplace_back(isNull ? std::string() : buffer.substr(0, length));
  }
  return values;
}

}  // namespace corvanel
