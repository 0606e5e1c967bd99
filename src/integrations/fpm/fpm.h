// The process manager integration: its config and storage files, the connection test and the
// collector, which reads one pool's status page over HTTP, averages four per-process figures
// and turns the accepted-connections counter into a rate against the stored baseline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "integrations/fpm/record.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdFpm = 1045;

inline constexpr std::string_view fpmIntegrationConfigFile = "fpm_integration.conf";
inline constexpr std::string_view fpmIntegrationStorageFile = "fpm_integration";

inline constexpr std::string_view kFpmConfigKeys[] = {"uri"};
inline constexpr std::string_view kFpmStorageKeys[] = {"last_accepted_conn",
                                                       "last_accepted_conn_timestamp"};
inline constexpr IntegrationFile kFpmConfigFile{fpmIntegrationConfigFile, kFpmConfigKeys};
inline constexpr IntegrationFile kFpmStorageFile{fpmIntegrationStorageFile, kFpmStorageKeys};

// The query the page is always asked with: JSON, with the process list.
inline constexpr std::string_view kFpmStatusQuery = "?json&full";

// The config file's fields.
struct FpmConfig {
  std::string Uri;  // the pool's status page, with "?json&full"
};

struct FpmStorage {
  std::string LastAcceptedConn, LastAcceptedConnTimestamp;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<FpmConfig> parseFpmConfigFile();
[[nodiscard]] Status updateFpmConfigFile(const FpmConfig& config);
FieldValues fpmConfigValues(const FpmConfig& config);
// Recreates an absent file with "0" and "0" and reads it as those values, without an error.
[[nodiscard]] Result<FpmStorage> parseFpmStorageFile();

// The uri setup stores for an answer: cut before its first "?", then "?json&full" appended.
std::string fpmStatusUri(std::string_view answer);

// GETs config.Uri. Quick (full false): (true, "connection established") on "200 OK", else
// (false, "could not fetch fpm status <status>: <cause>"). Full: the page must also read as a
// status page with "start time" and "start since" above 0, else
// (false, "fpm status structure test failed: <cause>"). The cause says why (httpFailureCause, or
// what the page is), for setup's line and status.
TestOutcome testFpmConnection(const CollectionContext& ctx, const FpmConfig& config, bool full);

// One pass over a fetched page: the baseline read from and written to the storage file, the time
// from ctx.unixNow(). An unreadable page or storage gives a skipped record with an error
// (not reported); the baseline problems are reported here (type 1045) and give a skipped record
// without one. The uri is not used.
[[nodiscard]] std::pair<Fpm, std::optional<Error>> parseFpmStubStats(const CollectionContext& ctx,
                                                                     std::string_view body,
                                                                     const std::string& uri);

// One pass: fetches config.Uri and processes the page; a skipped record when either fails.
Fpm getFpmStatistics(const CollectionContext& ctx, const FpmConfig& config);

}  // namespace corvanel
