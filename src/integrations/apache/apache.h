// The Apache integration: its config file, the connection test and the collector, which reads
// the machine-readable status page over HTTP once per pass and copies its values as texts (no
// arithmetic, so no storage file).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "integrations/apache/record.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::string_view apacheIntegrationConfigFile = "apache_integration.conf";

inline constexpr std::string_view kApacheConfigKeys[] = {"uri"};
inline constexpr IntegrationFile kApacheConfigFile{apacheIntegrationConfigFile, kApacheConfigKeys};

// The config file's fields.
struct ApacheConfig {
  std::string Uri;  // the status page, with "?auto"
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<ApacheConfig> parseApacheConfigFile();
[[nodiscard]] Status updateApacheConfigFile(const ApacheConfig& config);
FieldValues apacheConfigValues(const ApacheConfig& config);

// The answer to the setup prompt as stored: trimmed, cut before its first "?", "?auto" appended.
std::string apacheStatusUri(std::string_view answer);

// GETs config.Uri. Not "200 OK": (false, "could not fetch apache status <status>: <cause>"). Full:
// the page must also carry Load1 and Load5, else (false, "apache status structure test failed:
// <cause>"). Otherwise (true, "connection established"). The cause says why (httpFailureCause, or
// what the page is), for setup's line and status.
TestOutcome testApacheConnection(const CollectionContext& ctx, const ApacheConfig& config,
                                 bool full);

// One pass: fetches config.Uri and parses the page; a record of empty texts when it is not "200
// OK". Skip is false either way.
Apache getApacheStatistics(const CollectionContext& ctx, const ApacheConfig& config);

}  // namespace corvanel
