// The HAProxy integration: its config and storage files, the connection test and the collector,
// which reads the statistics page in CSV form and passes every row on as text. No arithmetic and
// no baseline: the storage file is written by setup only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "integrations/haproxy/record.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::string_view haproxyIntegrationConfigFile = "haproxy_integration.conf";
inline constexpr std::string_view haproxyIntegrationStorageFile = "haproxy_integration";

inline constexpr std::string_view kHaproxyConfigKeys[] = {"uri"};
inline constexpr std::string_view kHaproxyStorageKeys[] = {"last_update_timestamp"};
inline constexpr IntegrationFile kHaproxyConfigFile{haproxyIntegrationConfigFile,
                                                    kHaproxyConfigKeys};
inline constexpr IntegrationFile kHaproxyStorageFile{haproxyIntegrationStorageFile,
                                                     kHaproxyStorageKeys};

// The query that asks the stats page for CSV without its refresh header.
inline constexpr std::string_view kHaproxyCsvQuery = "?stats;csv;norefresh";

// The uri as typed, cut before its first "?", with kHaproxyCsvQuery appended.
std::string haproxyStatsUri(std::string_view answer);

// The config file's fields.
struct HaproxyConfig {
  std::string Uri;  // the stats page, with kHaproxyCsvQuery
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<HaproxyConfig> parseHaproxyConfigFile();
[[nodiscard]] Status updateHaproxyConfigFile(const HaproxyConfig& config);
FieldValues haproxyConfigValues(const HaproxyConfig& config);

// GETs config.Uri: (true, "connection established") on "200 OK", else
// (false, "could not fetch haproxy status <status>: <cause>", the cause from httpFailureCause).
// full changes nothing.
TestOutcome testHaproxyConnection(const CollectionContext& ctx, const HaproxyConfig& config,
                                  bool full);

// The fetched page as a record: Proxies filled and Skip false, or only Skip with the error
// "unable to parse haproxy stats: <reason>".
[[nodiscard]] std::pair<Haproxy, std::optional<Error>> parseHaproxyStats(std::string_view body);

// One pass: fetches config.Uri and parses it. (proxies, false), or (nullopt, true) when the page
// was not fetched or not read; nothing is reported.
std::pair<decltype(Haproxy::Proxies), bool> getHaproxyStatistics(const CollectionContext& ctx,
                                                                 const HaproxyConfig& config);

}  // namespace corvanel
