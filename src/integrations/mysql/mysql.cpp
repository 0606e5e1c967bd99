// MySQL: two short-lived connections per pass (performance_schema and information_schema); the
// storage file keeps the `Queries` counter and the time of the previous pass.
#include "integrations/mysql/mysql.h"

#include <optional>

#include "base/console.h"
#include "base/functions.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "integrations/counter_baseline.h"
#include "integrations/kit.h"
#include "integrations/process_usage.h"
#include "stats/host/service_list.h"

namespace corvanel {
namespace {

const FieldValues kInitialStorage{"0", "0"};
constexpr std::string_view kConvertMessage = "Unable to convert mysql param to int";
// Used here only to restart the baseline; when a rate can be worked out, queriesPerSecond writes
// the storage file itself.
const CounterBaseline kBaseline{
    .name = "mysql", .typeId = kTypeIdMysql, .storage = kMysqlStorageFile};

void showValue(std::string_view text) {
  if (isVerbose()) printOut(std::string(text) + "\n");
}

void report(const std::string& message) { reportFailure(message, kTypeIdMysql); }

// Tells a statement that failed to run from one whose result could not be read.
std::string failureText(const MysqlFailure& f) {
  return (f.reading ? "could not read query result: " : "could not query mysql: ") + f.message;
}

// The column `value` of the first row, "" when there is none.
std::string firstValue(const std::vector<MysqlRow>& rows) {
  if (rows.empty()) return "";
  // The key is lower case because mysqlRows lower-cases column names; the server's own heading is
  // `Value`.
  const auto it = rows.front().find("value");
  return it == rows.front().end() ? "" : it->second;
}

// A column that was NULL has no entry in the row, so it comes out as "" just like one that does
// not exist.
std::string column(const MysqlRow& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? "" : it->second;
}

// The queries rate (counter baseline rule): the text for `query`, or nullopt for a skipped
// record. The store is rewritten in every case that read the counter.
std::optional<std::string> queriesPerSecond(const MysqlStorage& stored,
                                            const MysqlStatementRunner& onPerformance,
                                            std::int64_t now) {
  const std::string& sq = stored.Query;
  const std::string& st = stored.LastUpdateTimestamp;
  // The time moves on only together with a new counter reading; otherwise the old pair stays
  // matched. An empty stored time is normalised to "0".
  std::string t = (st.empty() || st == "0") ? "0" : st;
  std::string nq = sq;
  // Without a reading the stored baseline is kept as it was.
  const auto current = onPerformance("SHOW GLOBAL STATUS LIKE 'Queries';");
  if (!current.empty() && current.front().contains("value")) {
    nq = current.front().at("value");
    t = std::to_string(now);
  }
  const FieldValues row{nq, t};
  // No usable baseline, as on the first pass after setup with {"0", "0"}: the row becomes the
  // baseline and no rate is given, since growth since an unknown moment means nothing.
  if (st.empty() || st == "0" || sq.empty()) {
    restartCounterBaseline(kBaseline, row, skipSequenceMessage("mysql"));
    return std::nullopt;
  }

  const IntConversion previous = stringToInt(sq, kConvertMessage, kTypeIdMysql);
  const IntConversion latest = stringToInt(nq, kConvertMessage, kTypeIdMysql);
  bool converted = previous.ok && latest.ok;
  std::int64_t times[2] = {0, 0};
  // Round 0 parses the stored time and round 1 the new one. A text that fails leaves its 0 in
  // place, which is not used because converted is then false.
  for (int i = 0; i < 2; ++i) {
    const auto parsed = parseI64(i == 0 ? st : t);
    if (parsed) {
      times[i] = *parsed;
      continue;
    }
    converted = false;
    reportFailure("Unable to convert mysql storage param to int: " + parsed.error().message,
                  std::string(kConvertMessage) + ": " + parsed.error().message, kTypeIdMysql);
  }
  if (!converted) {
    restartCounterBaseline(kBaseline, row, skipSequenceMessage("mysql"));
    return std::nullopt;
  }

  // The new baseline is written before a rate is given out. If the write fails there is no rate,
  // because the next pass would start from the old baseline and count the same growth again.
  if (Status written = writeIntegrationStorage(kMysqlStorageFile, row); !written) {
    report("Unable to update mysql storage file: " + written.error().message);
    return std::nullopt;
  }
  const std::int64_t storedTime = times[0], time = times[1];
  // The text "0" was handled above, so this catches other texts that parse to zero. The counter is
  // compared before the interval on purpose: a pass without a reading has the stored count and the
  // stored time, and so gives "0" instead of a skipped record.
  if (storedTime == 0) return std::nullopt;
  // A counter that went down (a server restart) has no rate; neither does an unchanged one.
  if (latest.value <= previous.value) return "0";
  // Two passes in one second or a clock set back: no interval to divide by; the baseline just
  // stored serves the next pass.
  if (time <= storedTime) {
    report(skipSequenceMessage("mysql"));
    return std::nullopt;
  }
  // Exact even when the two are far apart: latest > previous, so the difference fits unsigned.
  const auto diff =
      static_cast<std::uint64_t>(latest.value) - static_cast<std::uint64_t>(previous.value);
  // With 1000 stored at 1700000000 and 1600 read at 1700000060, diff is 600 over 60 seconds, a
  // rate of 10 per second.
  return formatTwoDecimals(
      counterRate(0, static_cast<double>(diff), static_cast<double>(time - storedTime)));
}

}  // namespace

Result<MysqlConfig> parseMysqlConfigFile() {
  auto values = readIntegrationConfig(kMysqlConfigFile);
  if (!values) return std::unexpected(values.error());
  FieldValues& v = *values;
  // Makes sure the four indexes below exist; a value that was not there becomes an empty string.
  v.resize(4);
  return MysqlConfig{v[0], v[1], v[2], v[3]};
}

FieldValues mysqlConfigValues(const MysqlConfig& c) { return {c.Host, c.Port, c.User, c.Password}; }

Status updateMysqlConfigFile(const MysqlConfig& c) {
  return writeIntegrationConfig(kMysqlConfigFile, mysqlConfigValues(c));
}

Result<MysqlStorage> parseMysqlStorageFile() {
  StorageRead read =
      readIntegrationStorage(kMysqlStorageFile, kInitialStorage, MissingStorage::Proceed);
  if (read.error) return std::unexpected(*read.error);
  FieldValues& v = read.values;
  // Guarantees both elements before they are indexed, with "" for one that is absent.
  // queriesPerSecond treats an empty counter or time as no baseline.
  v.resize(2);
  return MysqlStorage{v[0], v[1]};
}

// Turns a table into one map per row, keyed by column name. Names and values are both lower-cased,
// so "YES" reads as "yes" and user names or statement texts in the process list lose their case
// too.
std::vector<MysqlRow> mysqlRows(const MysqlTable& table) {
  std::vector<MysqlRow> rows;
  rows.reserve(table.rows.size());
  for (const auto& values : table.rows) {
    MysqlRow row;
    // Stops at the shorter of the two lengths, so a row and a heading list that differ in size are
    // not read past their end.
    for (std::size_t i = 0; i < values.size() && i < table.columns.size(); ++i) {
      // NULL values get no entry at all. If two columns share a name after lower-casing, the later
      // non-NULL value wins.
      if (values[i]) row[toLowerUnicode(table.columns[i])] = toLowerUnicode(*values[i]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A failed statement looks the same as one without rows, so the figures read from it become "" and
// the queries counter counts as not read.
std::vector<MysqlRow> queryMysqlDatabase(MysqlConnection& conn, std::string_view statement) {
  auto table = conn.query(statement);
  if (!table) return {};
  return mysqlRows(*table);
}

TestOutcome testMysqlConnection(const MysqlConfig& config) {
  const std::string& user = config.User;
  auto performance = MysqlConnection::open(config, "performance_schema");
  if (!performance)
    return {false, "could not open mysql connection: " + performance.error().message};
  auto accounts = performance->queryFirstColumn("SELECT USER FROM accounts WHERE USER = ?", user);
  if (!accounts) return {false, failureText(accounts.error())};
  bool found = false;
  for (const std::string& value : *accounts) {
    showValue("results.item:");
    showValue(value);
    if (value == user) found = true;
  }
  if (!found) {
    showValue("isAccountOK = false");
    // The account's own session is there whenever the server keeps the table: an empty answer
    // means it does not.
    return {false, "could not establish connection: performance_schema.accounts does not list " +
                       user + " (is the server's performance_schema on?)"};
  }

  auto information = MysqlConnection::open(config, "information_schema");
  if (!information)
    return {false, "could not open mysql connection: " + information.error().message};
  auto engines = information->query("SELECT ENGINE FROM ENGINES;");
  if (!engines) return {false, failureText(engines.error())};
  for (const auto& row : engines->rows) {
    showValue("results.item:");
    showValue(row.empty() || !row[0] ? "" : *row[0]);
  }
  if (engines->rows.empty()) {
    showValue("isAccountOK = false for second check");
    return {false, "could not establish connection: information_schema.ENGINES lists no engine"};
  }
  return {true, "connection established"};
}

Mysql readMysqlStatistics(const MysqlStorage& stored, const MysqlStatementRunner& onPerformance,
                          const MysqlStatementRunner& onInformation, std::int64_t now) {
  Mysql m;
  m.ThreadsCount = firstValue(onPerformance("SHOW STATUS LIKE 'Threads_connected';"));
  m.MaxUsedConnections =
      firstValue(onPerformance("SHOW STATUS WHERE `variable_name` = 'Max_used_connections';"));
  m.HaveQueryCache = firstValue(onPerformance("SHOW VARIABLES LIKE 'have_query_cache';"));
  m.ComSelect = firstValue(onPerformance("SHOW GLOBAL STATUS LIKE 'Com_select';"));
  m.ComDelete = firstValue(onPerformance("SHOW GLOBAL STATUS LIKE 'Com_delete';"));
  m.Questions = firstValue(onPerformance("SHOW GLOBAL STATUS LIKE 'Questions';"));

  for (const MysqlRow& row : onInformation("show processlist;")) {
    if (!m.ProcessLists) m.ProcessLists.emplace();
    m.ProcessLists->push_back(MysqlProcessList{
        column(row, "id"), column(row, "user"), column(row, "host"), column(row, "db"),
        column(row, "command"), column(row, "time"), column(row, "state"), column(row, "info")});
  }

  auto query = queriesPerSecond(stored, onPerformance, now);
  if (!query) return skippedRecord<Mysql>();
  m.Query = std::move(*query);
  return m;
}

void probeMysqlProcess(const CollectionContext& ctx, Mysql& m) {
  m.Cpu = "0";
  m.Memory = "0";
  const std::string prefix = "failed to get mysql cpu and memory: ";
  if (!allOnSearchPath(ctx, {"pidof"})) return report(prefix + "command 'pidof' does not exist");
  auto isPid = [](const std::string& text) {
    const auto pid = parseI64(text);
    return pid && *pid >= 1;
  };
  std::string pid = pidofOutput(ctx, "mysqld").value_or("");
  if (!isPid(pid)) {
    auto other = pidofOutput(ctx, "mysql");
    if (!other) return report(prefix + "command 'pidof mysql' failed");
    pid = *other;
  }
  if (!isPid(pid)) return report(prefix + "unable to find mysql pid");
  if (!allOnSearchPath(ctx, {"ps", "awk"})) {
    return report(prefix + "command 'ps' or 'awk' does not exist");
  }
  if (auto cpu = psCpuText(ctx, pid); cpu && parseF64(*cpu)) m.Cpu = *cpu;
  if (auto memory = psMemoryMibText(ctx, pid); memory && parseF64(*memory)) m.Memory = *memory;
}

Mysql getMysqlStatistics(const CollectionContext& ctx, const MysqlConfig& config) {
  const auto stored = parseMysqlStorageFile();
  if (!stored) return skippedRecord<Mysql>();
  // Both connections close when this returns, whatever the outcome.
  auto performance = MysqlConnection::open(config, "performance_schema");
  if (!performance) return skippedRecord<Mysql>();
  if (Status pinged = performance->ping(); !pinged) {
    fmtPrintlnWithTime("could not connect to mysql: ", pinged.error().message);
    return skippedRecord<Mysql>();
  }
  auto information = MysqlConnection::open(config, "information_schema");
  if (!information) return skippedRecord<Mysql>();
  if (Status pinged = information->ping(); !pinged) {
    fmtPrintlnWithTime("could not connect to mysql: ", pinged.error().message);
    return skippedRecord<Mysql>();
  }
  Mysql m = readMysqlStatistics(
      *stored, [&](std::string_view sql) { return queryMysqlDatabase(*performance, sql); },
      [&](std::string_view sql) { return queryMysqlDatabase(*information, sql); }, ctx.unixNow());
  if (m.Skip) return m;
  probeMysqlProcess(ctx, m);
  return m;
}

}  // namespace corvanel
