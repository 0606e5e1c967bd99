// The MySQL integration (MySQL or MariaDB over TCP): its config and storage files, the connection
// test, and the collector, which reads a few status counters and variables and the process list,
// turns the `Queries` counter into queries per second against the baseline in the storage file,
// and samples CPU and memory of the server process on this host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/mysql/mysql_client.h"
#include "integrations/mysql/record.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdMysql = 1060;

inline constexpr std::string_view mysqlIntegrationConfigFile = "mysql_integration.conf";
inline constexpr std::string_view mysqlIntegrationStorageFile = "mysql_integration";

inline constexpr std::string_view kMysqlConfigKeys[] = {"host", "port", "user", "password"};
inline constexpr std::string_view kMysqlStorageKeys[] = {"query", "last_update_timestamp"};
inline constexpr IntegrationFile kMysqlConfigFile{mysqlIntegrationConfigFile, kMysqlConfigKeys};
inline constexpr IntegrationFile kMysqlStorageFile{mysqlIntegrationStorageFile, kMysqlStorageKeys};

// MysqlConfig, the config file's fields, is in mysql_client.h: the connection takes it.
struct MysqlStorage {
  std::string Query, LastUpdateTimestamp;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<MysqlConfig> parseMysqlConfigFile();
[[nodiscard]] Status updateMysqlConfigFile(const MysqlConfig& config);
FieldValues mysqlConfigValues(const MysqlConfig& config);
// Recreates an absent file with "0"/"0" and returns those values without an error.
[[nodiscard]] Result<MysqlStorage> parseMysqlStorageFile();

// One row of a result: lower-cased column name to lower-cased value; NULL columns left out.
using MysqlRow = std::map<std::string, std::string>;

// The rows of a text result in the server's order, as queryMysqlDatabase gives them.
std::vector<MysqlRow> mysqlRows(const MysqlTable& table);

// Runs statement on conn: its rows, or none when it fails.
std::vector<MysqlRow> queryMysqlDatabase(MysqlConnection& conn, std::string_view statement);

// Opens performance_schema and checks that the account is known there (the user name bound as a
// parameter), then opens information_schema and lists the engines. (true, "connection
// established") or (false, the reason); the same checks at setup and in every pass.
TestOutcome testMysqlConnection(const MysqlConfig& config);

// A statement run on one of the collector's two connections.
using MysqlStatementRunner = std::function<std::vector<MysqlRow>(std::string_view statement)>;

// The statistics part of a pass over the two connections (onPerformance: performance_schema,
// onInformation: information_schema) with the store read at the pass's start and the pass's time:
// the status fields, the process list and the queries rate, or a skipped record (the store is
// rewritten and problems reported here). cpu and memory are left to the process probe.
Mysql readMysqlStatistics(const MysqlStorage& stored, const MysqlStatementRunner& onPerformance,
                          const MysqlStatementRunner& onInformation, std::int64_t now);

// Sets cpu and memory from `pidof mysqld` (or `pidof mysql`) and `ps`; "0" and a report when
// they cannot be read.
void probeMysqlProcess(const CollectionContext& ctx, Mysql& record);

// One pass; never fails (problems show in skip, on the console and in the failure list).
Mysql getMysqlStatistics(const CollectionContext& ctx, const MysqlConfig& config);

}  // namespace corvanel
