// The PostgreSQL integration: its config and storage files, the connection test and the
// collector, which reads connection counts, sizes and cache figures from the statistics views of
// the server's `postgres` database and turns eight cumulative counters into per-second rates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/postgresql/record.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdPostgresql = 1075;

inline constexpr std::string_view postgresqlIntegrationConfigFile = "postgresql_integration.conf";
inline constexpr std::string_view postgresqlIntegrationStorageFile = "postgresql_integration";

inline constexpr std::string_view kPostgresqlConfigKeys[] = {"host", "port", "user", "password",
                                                             "sslmode"};
inline constexpr std::string_view kPostgresqlStorageKeys[] = {
    "committed_transactions", "rollback_transactions", "read_disk_blocks",
    "rows_returned",          "rows_selected",         "rows_inserted",
    "rows_updated",           "rows_deleted",          "last_update_timestamp"};
inline constexpr IntegrationFile kPostgresqlConfigFile{postgresqlIntegrationConfigFile,
                                                       kPostgresqlConfigKeys};
inline constexpr IntegrationFile kPostgresqlStorageFile{postgresqlIntegrationStorageFile,
                                                        kPostgresqlStorageKeys};

// The config file's fields.
struct PostgresqlConfig {
  std::string Host, Port, User, Password, Sslmode;
};

struct PostgresqlStorage {
  std::string CommittedTransactions, RollbackTransactions, ReadDiskBlocks, RowsReturned,
      RowsSelected, RowsInserted, RowsUpdated, RowsDeleted, LastUpdateTimestamp;
};

// The connection time limit and the limit for each statement's answer, in seconds.
inline constexpr int kPostgresqlTimeoutSeconds = 10;

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<PostgresqlConfig> parsePostgresqlConfigFile();
[[nodiscard]] Status updatePostgresqlConfigFile(const PostgresqlConfig& config);
FieldValues postgresqlConfigValues(const PostgresqlConfig& config);
// Recreates an absent file with "0" in all nine fields and returns those, without an error.
[[nodiscard]] Result<PostgresqlStorage> parsePostgresqlStorageFile();

// The keyword/value pairs the client library is given: every value separate, so no character
// of a user, password or host can change another setting. An empty host is "localhost" (TCP);
// a port must be all digits (empty: the library's default). Fails with the reason otherwise.
using ConnectionParams = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] Result<ConnectionParams> postgresqlConnectionParams(const PostgresqlConfig& config);

// One row of a statement's result: lower-cased column name to lower-cased value text; NULL
// columns are left out.
using PostgresqlRow = std::map<std::string, std::string>;

// A value's text as the row keeps it, from the server's text form and the column's type oid:
// lower-cased; floating-point values in the shortest plain form; booleans and times "".
std::string postgresqlValueText(std::string_view text, unsigned typeOid);

// One connection (the time limits above) and one statement without parameters: its rows.
[[nodiscard]] Result<std::vector<PostgresqlRow>> queryPostgresqlOnce(const PostgresqlConfig& config,
                                                                     const char* sql);

// (true, "connection established") when the server accepts the settings and the role exists,
// otherwise false with "could not open postgresql connection: ...", "could not query
// postgresql: ...", "could not read query result: ..." or "could not establish connection".
TestOutcome testPostgresqlConnection(const PostgresqlConfig& config);

// The stored and the new value of one counter as integers; failed is set when either does not
// convert (each failure reported, type 1075).
struct CounterPair {
  std::int64_t last = 0, current = 0;
  bool failed = false;
};
CounterPair convertLastAndNewValueToInt(const std::string& last, const std::string& current);

// The rate text of a counter that went from last to current over seconds (> 0): "0" when it did
// not rise, otherwise the rate with two decimals.
std::string postgresqlRateText(std::int64_t last, std::int64_t current, double seconds);

// One pass; never fails: problems show in Skip, as console lines and in the send-data log.
Postgresql getPostgresqlStatistics(const CollectionContext& ctx, const PostgresqlConfig& config);

}  // namespace corvanel
