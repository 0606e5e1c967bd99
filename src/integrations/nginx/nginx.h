// The Nginx integration: its config and storage files, the connection test and the collector,
// which reads the stub status page over HTTP and turns its three cumulative counters into
// per-second rates against the baseline kept in the storage file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/nginx/record.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdNginx = 1055;

inline constexpr std::string_view nginxIntegrationConfigFile = "nginx_integration.conf";
inline constexpr std::string_view nginxIntegrationStorageFile = "nginx_integration";

inline constexpr std::string_view kNginxConfigKeys[] = {"uri"};
inline constexpr std::string_view kNginxStorageKeys[] = {"last_update_timestamp", "accepted",
                                                         "handled", "requests"};
inline constexpr IntegrationFile kNginxConfigFile{nginxIntegrationConfigFile, kNginxConfigKeys};
inline constexpr IntegrationFile kNginxStorageFile{nginxIntegrationStorageFile, kNginxStorageKeys};

// The config file's fields.
struct NginxConfig {
  std::string Uri;  // the stub status page
};

struct NginxStorage {
  std::string LastUpdateTimestamp, Accepted, Handled, Requests;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<NginxConfig> parseNginxConfigFile();
[[nodiscard]] Status updateNginxConfigFile(const NginxConfig& config);
FieldValues nginxConfigValues(const NginxConfig& config);
// Recreates an absent file with "0" everywhere and then fails with "missing".
[[nodiscard]] Result<NginxStorage> parseNginxStorageFile();

// GETs config.Uri. Quick (full false): (true, "connection established") on "200 OK", else
// (false, "could not fetch nginx status <status>: <cause>"). Full: the page must also scan with
// Active and Accepted not negative, else (false, "nginx status structure test failed: <cause>").
// The cause (httpFailureCause, or what the page is) says why, for setup's line and status.
TestOutcome testNginxConnection(const CollectionContext& ctx, const NginxConfig& config, bool full);

// The counter processing of one pass over a fetched page: the baseline read from and written to
// the storage file, the time from ctx.unixNow(). An error (storage unusable, page not
// scanned) comes with a skipped record; reported problems are logged here.
[[nodiscard]] std::pair<Nginx, std::optional<Error>> parseStubStats(const CollectionContext& ctx,
                                                                    std::string_view body);

// One pass: fetches config.Uri and processes the page; a skipped record when either fails. A page
// that answered 200 but does not scan is reported ("answered 200, but the page is not a stub status
// page: 6 bytes of text/plain").
Nginx getNginxStatistics(const CollectionContext& ctx, const NginxConfig& config);

}  // namespace corvanel
