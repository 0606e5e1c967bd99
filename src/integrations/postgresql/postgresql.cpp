// PostgreSQL through libpq. Every connection is made from separate keyword/value settings and
// driven through the asynchronous API with one deadline for connecting and one for each
// statement, so a server that accepts and never answers cannot stall a pass.
#include "integrations/postgresql/postgresql.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "base/console.h"
#include "base/functions.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "base/unicode.h"
#include "integrations/counter_baseline.h"
#include "integrations/kit.h"
#include "integrations/postgresql/libpq_library.h"
#include "integrations/process_usage.h"

namespace corvanel {
namespace {

using Clock = std::chrono::steady_clock;

// One "0" for each storage field. The last one is the timestamp, and that "0" makes the collector
// treat the file as holding no baseline yet.
const FieldValues kInitialStorage(9, "0");
const CounterBaseline kBaseline{
    .name = "postgresql", .typeId = kTypeIdPostgresql, .storage = kPostgresqlStorageFile};

void report(const std::string& message) { reportFailure(message, kTypeIdPostgresql); }

// libpq's messages end in a line feed and may span lines; the agent's lines are single.
std::string oneLine(const char* text) {
  std::string out;
  // A line feed is only remembered here and becomes one space once more text follows, so trailing
  // feeds vanish and repeated ones collapse: "a\n\tb\n" gives "a b".
  bool lineEnd = false;
  for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
    if (*p == '\n') {
      lineEnd = true;
    } else if (lineEnd && (*p == '\t' || *p == ' ')) {
      continue;  // the indentation of a continuation line
    } else {
      if (lineEnd) out += ' ';
      lineEnd = false;
      out += *p;
    }
  }
  return out;
}

// Calling libpq() here is valid because a PGresult can exist only after the library was loaded;
// unique_ptr skips the deleter for a null pointer.
struct ResultFree {
  void operator()(PGresult* r) const { libpq().PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// Waits until the connection's socket is ready for events or the deadline passes.
bool waitSocket(PGconn* conn, short events, Clock::time_point deadline) {
  // Asked anew on each call because libpq may change sockets during the handshake, for instance
  // when it moves on to the host's next address.
  const int fd = libpq().PQsocket(conn);
  if (fd < 0) return false;
  for (;;) {
    // Recomputed each round, so interrupted or short polls do not extend the limit. Less than one
    // whole millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // The cap of 1000 ms keeps the cast to int in range. With 2500 ms left the waits are 1000,
    // 1000 and about 500; a return of 0 leads back to the deadline test.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    // This includes POLLERR and POLLHUP, which poll reports unasked; the caller's next libpq call
    // turns them into an error with a message.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sole owner of a libpq connection. A move empties the source so that PQfinish runs once. It does
// not carry broken_ over, which fits openConnection, where the move comes before any statement.
class PgConnection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  PgConnection(PgConnection&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  PgConnection& operator=(PgConnection&&) = delete;
  // PQfinish sends the terminate message, so the server sees a clean close.
  ~PgConnection() {
    if (conn_ != nullptr) libpq().PQfinish(conn_);
  }

  PGconn* get() const { return conn_; }

  // Runs sql (with one bound text parameter when given) and returns its first result, or the
  // failure: the server's error, a broken connection or no answer within the time limit.
  Result<PgResult> exec(const char* sql, const std::string* param = nullptr) {
    // After a time-out the connection's state is unknown: the rest of the pass fails at once
    // rather than waiting out the limit statement after statement.
    if (broken_) return std::unexpected(Error{"connection unusable after an earlier time-out"});
    // Without a parameter the count passed below is 0 and this array goes unused. A bound value
    // travels apart from the SQL text, so quotes in it need no escaping.
    const char* values[1] = {param == nullptr ? nullptr : param->c_str()};
    if (libpq().PQsendQueryParams(conn_, sql, param == nullptr ? 0 : 1, nullptr, values, nullptr,
                                  nullptr, 0) == 0) {
      return std::unexpected(Error{oneLine(libpq().PQerrorMessage(conn_))});
    }
    // One deadline covers both sending the statement and reading its answer, so time spent
    // flushing shortens the wait for the result.
    const auto deadline = Clock::now() + std::chrono::seconds(kPostgresqlTimeoutSeconds);
    // PQflush gives 1 while output is still queued, 0 when all is sent and -1 on failure. Input is
    // awaited and consumed as well, since a server blocked on its own output might not read the
    // rest of ours.
    for (int f = libpq().PQflush(conn_); f != 0; f = libpq().PQflush(conn_)) {
      if (f < 0) return std::unexpected(Error{oneLine(libpq().PQerrorMessage(conn_))});
      if (!waitSocket(conn_, POLLOUT | POLLIN, deadline)) return timedOut();
      if (libpq().PQconsumeInput(conn_) == 0)
        return std::unexpected(Error{oneLine(libpq().PQerrorMessage(conn_))});
    }
    PgResult first;
    // The results must be drained until PQgetResult returns null, or the connection refuses the
    // next statement. PQisBusy comes first because PQgetResult would otherwise block with no
    // regard for the deadline. Results after the first are freed as r leaves scope.
    for (;;) {
      while (libpq().PQisBusy(conn_) != 0) {
        if (!waitSocket(conn_, POLLIN, deadline)) return timedOut();
        if (libpq().PQconsumeInput(conn_) == 0) {
          return std::unexpected(Error{oneLine(libpq().PQerrorMessage(conn_))});
        }
      }
      PgResult r(libpq().PQgetResult(conn_));
      if (!r) break;
      if (!first) first = std::move(r);
    }
    if (!first) return std::unexpected(Error{oneLine(libpq().PQerrorMessage(conn_))});
    const ExecStatusType status = libpq().PQresultStatus(first.get());
    // PGRES_EMPTY_QUERY counts as success because getPostgresqlStatistics sends "" to probe the
    // connection.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY) {
      return std::unexpected(Error{oneLine(libpq().PQresultErrorMessage(first.get()))});
    }
    return first;
  }

 private:
  std::unexpected<Error> timedOut() {
    // Set only on a time-out and not reset afterwards. A server error leaves it false, so a
    // statement on a view that does not exist fails alone and the following ones still run.
    broken_ = true;
    return std::unexpected(Error{"no answer from the server within " +
                                 std::to_string(kPostgresqlTimeoutSeconds) + " seconds"});
  }

  PGconn* conn_;
  bool broken_ = false;
};

// Opens a connection to the `postgres` database and completes its handshake within the time
// limit (the whole handshake, whatever number of addresses the host has).
Result<PgConnection> openConnection(const PostgresqlConfig& config) {
  // The settings are checked before the library is loaded, so a malformed port is reported even
  // where libpq is absent.
  auto params = postgresqlConnectionParams(config);
  if (!params) return std::unexpected(params.error());
  if (const auto loaded = loadLibpq(); !loaded) return std::unexpected(loaded.error());
  // These arrays hold pointers into params, which must therefore stay alive and unchanged until
  // PQconnectStartParams returns. Both need the closing null pointer.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : *params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: no value is ever read as a connection string of its own.
  PgConnection conn(libpq().PQconnectStartParams(keys.data(), values.data(), 0));
  // conn already owns the handle, so each error return below also releases it; libpq requires
  // PQfinish even after CONNECTION_BAD.
  PGconn* c = conn.get();
  if (c == nullptr) return std::unexpected(Error{"out of memory"});
  if (libpq().PQstatus(c) == CONNECTION_BAD)
    return std::unexpected(Error{oneLine(libpq().PQerrorMessage(c))});
  // libpq does not apply connect_timeout to a connection driven by PQconnectPoll, so this deadline
  // is what enforces the limit.
  const auto deadline = Clock::now() + std::chrono::seconds(kPostgresqlTimeoutSeconds);
  // libpq's rule is to begin as if PQconnectPoll had just asked for writing: wait until the socket
  // is writable, then make the first call.
  PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
  for (;;) {
    if (poll == PGRES_POLLING_OK) break;
    if (poll == PGRES_POLLING_FAILED)
      return std::unexpected(Error{oneLine(libpq().PQerrorMessage(c))});
    const short events = poll == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!waitSocket(c, events, deadline)) {
      return std::unexpected(
          Error{"timeout expired after " + std::to_string(kPostgresqlTimeoutSeconds) + " seconds"});
    }
    poll = libpq().PQconnectPoll(c);
  }
  // From here on a send that would block leaves its data queued, and the flush loop in exec drains
  // it under the deadline.
  if (libpq().PQsetnonblocking(c, 1) != 0)
    return std::unexpected(Error{oneLine(libpq().PQerrorMessage(c))});
  return conn;
}

// Copies everything into strings, so the rows outlive the PGresult. Columns whose names differ
// only in case share one key, and the later non-null value wins.
std::vector<PostgresqlRow> rowsOf(PGresult* r) {
  std::vector<PostgresqlRow> rows;
  const int columns = libpq().PQnfields(r);
  std::vector<std::string> names;
  for (int c = 0; c < columns; ++c) names.push_back(asciiLower(libpq().PQfname(r, c)));
  for (int row = 0; row < libpq().PQntuples(r); ++row) {
    PostgresqlRow map;
    for (int c = 0; c < columns; ++c) {
      // A NULL leaves its key out, which keeps it distinct from empty text. For example, sum()
      // over no rows is NULL, and firstC then returns nullopt.
      if (libpq().PQgetisnull(r, row, c) != 0) continue;
      map[names[static_cast<std::size_t>(c)]] =
          postgresqlValueText(libpq().PQgetvalue(r, row, c), libpq().PQftype(r, c));
    }
    rows.push_back(std::move(map));
  }
  return rows;
}

// The rows of a statement without parameters; a failing statement gives none.
std::vector<PostgresqlRow> queryPostgresqlDatabase(PgConnection& conn, const char* sql) {
  auto result = conn.exec(sql);
  // The message is dropped without a log line, so a server without pg_stat_statements does not
  // cause a report on every pass.
  if (!result) return {};
  return rowsOf(result->get());
}

// Column "c" of the statement's first row, or nullopt.
std::optional<std::string> firstC(PgConnection& conn, const char* sql) {
  const auto rows = queryPostgresqlDatabase(conn, sql);
  if (rows.empty()) return std::nullopt;
  // The statements passed here must name their column with AS c; under another name the value
  // would count as unavailable.
  const auto it = rows.front().find("c");
  if (it == rows.front().end()) return std::nullopt;
  return it->second;
}

// A counter that cannot be read keeps its stored value, so last equals current and its rate is
// "0": stored "120" with no answer gives 120 and 120. An empty stored value becomes "0", which
// gives the next pass a number to start from.
std::string getPerSecInitialValue(PgConnection& conn, const std::string& stored, const char* sql) {
  if (auto c = firstC(conn, sql)) return *c;
  return stored.empty() ? "0" : stored;
}

// The order must match the first eight storage keys and the old and rates arrays in
// getPostgresqlStatistics, as all are paired by index. The select statement counts entries of the
// view, while the others on pg_stat_statements sum rows; ~* ignores case.
constexpr const char* kCounterStatements[8] = {
    "SELECT sum(xact_commit) AS c FROM pg_stat_database;",
    "SELECT sum(xact_rollback) AS c FROM pg_stat_database;",
    "SELECT buffers_checkpoint AS c FROM pg_stat_bgwriter;",
    "SELECT sum(rows) AS c FROM pg_stat_statements;",
    "SELECT count(*) AS c FROM pg_stat_statements WHERE query ~* '^select';",
    "SELECT sum(rows) AS c FROM pg_stat_statements WHERE query ~* '^INSERT';",
    "SELECT sum(rows) AS c FROM pg_stat_statements WHERE query ~* '^UPDATE';",
    "SELECT sum(rows) AS c FROM pg_stat_statements WHERE query ~* '^DELETE';",
};

// The CPU and memory of every `postgres` process; both stay "0" when the probe fails.
void addProcessUsage(const CollectionContext& ctx, Postgresql& p) {
  p.Cpu = "0";
  p.Memory = "0";
  const std::string prefix = "failed to get postgresql cpu and memory: ";
  if (!allOnSearchPath(ctx, {"pidof", "ps", "awk"})) {
    report(prefix + "command 'pidof', 'ps' or 'awk' does not exist");
    return;
  }
  const auto pids = pidofOutput(ctx, "postgres");
  if (!pids) {
    report(prefix + "command 'pidof postgres' failed");
    return;
  }
  const auto usage = sumProcessUsage(ctx, splitPids(*pids));
  if (!usage) {
    report(prefix + "command 'ps' failed");
    return;
  }
  p.Cpu = formatShortestPlain(usage->cpu);
  p.Memory = formatShortestPlain(usage->memoryMib);
}

}  // namespace

Result<PostgresqlConfig> parsePostgresqlConfigFile() {
  auto v = readIntegrationConfig(kPostgresqlConfigFile);
  if (!v) return std::unexpected(v.error());
  // Pads a short list with empty strings, so the indexing below stays in range. The positions
  // follow kPostgresqlConfigKeys.
  v->resize(5);
  return PostgresqlConfig{(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4]};
}

// The values carry no keys of their own, so this order must stay that of kPostgresqlConfigKeys.
FieldValues postgresqlConfigValues(const PostgresqlConfig& c) {
  return {c.Host, c.Port, c.User, c.Password, c.Sslmode};
}

Status updatePostgresqlConfigFile(const PostgresqlConfig& c) {
  return writeIntegrationConfig(kPostgresqlConfigFile, postgresqlConfigValues(c));
}

Result<PostgresqlStorage> parsePostgresqlStorageFile() {
  StorageRead read =
      readIntegrationStorage(kPostgresqlStorageFile, kInitialStorage, MissingStorage::Proceed);
  if (read.error) return std::unexpected(*read.error);
  FieldValues& v = read.values;
  // Guarantees nine entries. One added here is empty, and the collector answers an empty field by
  // restarting the baseline.
  v.resize(9);
  return PostgresqlStorage{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
}

Result<ConnectionParams> postgresqlConnectionParams(const PostgresqlConfig& c) {
  // An empty port passes, since all_of holds for an empty range, and is left out below. Only the
  // characters are tested: "54o2" is refused here, while the numeric range is left to libpq.
  if (!std::ranges::all_of(c.Port, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return std::unexpected(Error{"invalid port number: \"" + c.Port + "\""});
  }
  ConnectionParams p{{"host", c.Host.empty() ? "localhost" : c.Host}};
  if (!c.Port.empty()) p.emplace_back("port", c.Port);
  p.emplace_back("user", c.User);
  p.emplace_back("password", c.Password);
  p.emplace_back("dbname", "postgres");
  // An empty mode leaves the library's default; any other is passed as written, so a
  // hand-written verify-ca or verify-full keeps its checks.
  if (!c.Sslmode.empty()) p.emplace_back("sslmode", c.Sslmode);
  p.emplace_back("connect_timeout", std::to_string(kPostgresqlTimeoutSeconds));
  p.emplace_back("application_name", "corvanel");
  return p;
}

std::string postgresqlValueText(std::string_view text, unsigned typeOid) {
  switch (typeOid) {
    case 16:    // bool
    case 1082:  // date
    case 1083:  // time
    case 1114:  // timestamp
    case 1184:  // timestamptz
    case 1186:  // interval
    case 1266:  // timetz
      // The column keeps its key with empty text, unlike a NULL, which rowsOf leaves out.
      return "";
    case 700:  // float4
    case 701:  // float8
      if (auto d = parseF64(text)) return asciiLower(formatShortestPlain(*d));
      return asciiLower(text);
    // Numeric lands here too, the type that sum and avg give over bigint columns. Its digits stay
    // as the server sent them, so large totals are not rounded through a double.
    default:
      return asciiLower(text);
  }
}

Result<std::vector<PostgresqlRow>> queryPostgresqlOnce(const PostgresqlConfig& config,
                                                       const char* sql) {
  auto conn = openConnection(config);
  if (!conn) return std::unexpected(conn.error());
  // Unlike queryPostgresqlDatabase, this passes the statement's error on. The rows are copied
  // before result and then conn are destroyed.
  auto result = conn->exec(sql);
  if (!result) return std::unexpected(result.error());
  return rowsOf(result->get());
}

TestOutcome testPostgresqlConnection(const PostgresqlConfig& config) {
  const std::string& user = config.User;
  auto conn = openConnection(config);
  if (!conn) return {false, "could not open postgresql connection: " + conn.error().message};
  auto result = conn->exec("SELECT usename FROM pg_user WHERE usename = $1;", &user);
  if (!result) return {false, "could not query postgresql: " + result.error().message};
  PGresult* r = result->get();
  if (libpq().PQnfields(r) != 1) return {false, "could not read query result: unexpected columns"};
  bool found = false;
  // Reads the raw values instead of using rowsOf, which lower-cases them: a role named "Mon" would
  // then not equal the configured user.
  for (int row = 0; row < libpq().PQntuples(r); ++row) {
    const std::string value =
        libpq().PQgetisnull(r, row, 0) != 0 ? "" : libpq().PQgetvalue(r, row, 0);
    verboseLine("results.item:");
    verboseLine(value);
    if (value == user) found = true;
  }
  if (found) return {true, "connection established"};
  verboseLine("isAccountOK = false");
  return {false, "could not establish connection: pg_user does not list " + user};
}

// Both conversions run before the flags are combined, so a bad stored value does not hide a bad
// new one.
CounterPair convertLastAndNewValueToInt(const std::string& last, const std::string& current) {
  const IntConversion l =
      stringToInt(last, "Unable to convert postgresql storage param to int", kTypeIdPostgresql);
  const IntConversion c =
      stringToInt(current, "Unable to convert postgresql param to int", kTypeIdPostgresql);
  return {l.value, c.value, !l.ok || !c.ok};
}

std::string postgresqlRateText(std::int64_t last, std::int64_t current, double seconds) {
  if (current <= last) return "0";
  // Exact even when the two are far apart: current > last, so the difference fits unsigned.
  const auto diff = static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(last);
  // The difference is already taken, hence the 0 as the starting value. From 100 to 250 over 60
  // seconds, diff is 150 and the text is "2.50".
  return formatTwoDecimals(counterRate(0, static_cast<double>(diff), seconds));
}

// Reads the stored baseline, the momentary figures and then the counters, saves the new baseline
// and only then computes rates. Each early return gives a skippedRecord in place of the partly
// filled p.
Postgresql getPostgresqlStatistics(const CollectionContext& ctx, const PostgresqlConfig& config) {
  const auto stored = parsePostgresqlStorageFile();
  if (!stored) return skippedRecord<Postgresql>();
  auto conn = openConnection(config);
  if (!conn) return skippedRecord<Postgresql>();
  // The connection can be open while statements go unanswered; this probe ends the pass before any
  // figure is read.
  if (auto ping = conn->exec(""); !ping) {
    fmtPrintlnWithTime("could not connect to postgresql: ", ping.error().message);
    return skippedRecord<Postgresql>();
  }

  Postgresql p;
  // A figure that cannot be read becomes "" and the pass goes on. After a time-out the remaining
  // statements fail at once in exec.
  const auto fill = [&](std::string& field, const char* sql) {
    field = firstC(*conn, sql).value_or("");
  };
  fill(p.ActiveConnections, "SELECT count(*) AS c FROM pg_stat_activity WHERE state = 'active';");
  fill(p.IdleConnections, "SELECT count(*) AS c FROM pg_stat_activity WHERE state = 'idle';");
  // The CASE avoids dividing by zero for a database without block reads. The division is between
  // integers, so 995 hits and 5 reads count as 99, not 99.5, before averaging; each database
  // weighs the same whatever its traffic.
  fill(p.CacheHit,
       "SELECT AVG(CASE WHEN (blks_read + blks_hit) = 0 THEN 0 ELSE (blks_hit * 100) / "
       "(blks_read + blks_hit) END) AS c FROM pg_stat_database WHERE datname NOT IN "
       "('postgres', 'template0', 'template1');");
  fill(p.TotalDiskSpace, "SELECT sum(pg_database_size(datname)) AS c FROM pg_database;");
  fill(p.DatabaseCount, "SELECT count(*) AS c FROM pg_database;");
  fill(p.DatabaseDeadlocks, "SELECT sum(deadlocks) AS c FROM pg_stat_database;");
  fill(p.ActiveQueries, "SELECT count(*) AS c FROM pg_stat_activity WHERE state = 'active';");
  fill(p.WaitingQueries,
       "SELECT count(*) AS c FROM pg_stat_activity WHERE state = 'idle in transaction';");

  // This one clock reading serves as the stored timestamp and as the end of the interval, so
  // consecutive intervals meet without gap or overlap.
  const std::int64_t now = ctx.unixNow();
  const std::string T = std::to_string(now);
  const std::string* old[8] = {&stored->CommittedTransactions, &stored->RollbackTransactions,
                               &stored->ReadDiskBlocks,        &stored->RowsReturned,
                               &stored->RowsSelected,          &stored->RowsInserted,
                               &stored->RowsUpdated,           &stored->RowsDeleted};
  FieldValues row;
  for (int i = 0; i < 8; ++i) {
    row.push_back(getPerSecInitialValue(*conn, *old[i], kCounterStatements[i]));
  }
  // The time has to come ninth, matching last_update_timestamp at the end of
  // kPostgresqlStorageKeys.
  row.push_back(T);

  const bool anyEmpty = std::ranges::any_of(old, [](const std::string* s) { return s->empty(); });
  // Without a real starting point, a counter's whole total would look like growth within one
  // interval. So the first pass after setup only stores its readings.
  if (stored->LastUpdateTimestamp.empty() || stored->LastUpdateTimestamp == "0" || anyEmpty) {
    restartCounterBaseline(kBaseline, row, skipSequenceMessage("postgresql"));
    return skippedRecord<Postgresql>();
  }

  CounterPair pairs[8];
  bool failed = false;
  // The loop continues after a failure, so every value that does not convert is reported in the
  // same pass, and the stored time is still checked after it.
  for (int i = 0; i < 8; ++i) {
    pairs[i] = convertLastAndNewValueToInt(*old[i], row[static_cast<std::size_t>(i)]);
    failed = failed || pairs[i].failed;
  }
  const auto storedTime = parseI64(stored->LastUpdateTimestamp);
  if (!storedTime) {
    reportFailure(
        "Unable to convert postgresql storage param to int: " + storedTime.error().message,
        "Unable to convert postgresql param to int: " + storedTime.error().message,
        kTypeIdPostgresql);
    failed = true;
  }
  if (failed) {
    // Starting over from the new row replaces the stored values that did not convert, so they do
    // not fail each later pass as well.
    restartCounterBaseline(kBaseline, row, skipSequenceMessage("postgresql"));
    return skippedRecord<Postgresql>();
  }

  // Stores the new baseline; no rates for a failed write or an interval that is not positive.
  const auto seconds = advanceCounterBaseline(kBaseline, row, *storedTime, now);
  // The test for 0 catches a zero time not written exactly as "0", which the text comparison above
  // lets through. The baseline has been advanced by then, so the next pass can measure from it.
  if (!seconds || *storedTime == 0) return skippedRecord<Postgresql>();
  std::string* rates[8] = {&p.CommittedTransactions, &p.RollbackTransactions, &p.ReadDiskBlocks,
                           &p.RowsReturned,          &p.RowsSelected,         &p.RowsInserted,
                           &p.RowsUpdated,           &p.RowsDeleted};
  for (int i = 0; i < 8; ++i) {
    *rates[i] = postgresqlRateText(pairs[i].last, pairs[i].current, *seconds);
  }
  // Comes after the baseline and the rates, so a failed process probe costs only the CPU and
  // memory figures and the record is still delivered.
  addProcessUsage(ctx, p);
  p.Skip = false;
  return p;
}

}  // namespace corvanel
