// The Supervisor integration: `supervisorctl status all` once per pass, each line of its listing
// as one process entry (name, state, pid, uptime or the rest of the status text).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/supervisor/record.h"

namespace corvanel {

inline constexpr std::string_view supervisorIntegrationConfigFile = "supervisor_integration.conf";
inline constexpr IntegrationFile kSupervisorConfigFile{supervisorIntegrationConfigFile,
                                                       kEnabledKeys};

// The config file's field: "true" once set up.
struct SupervisorConfig {
  std::string Enabled;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<SupervisorConfig> parseSupervisorConfigFile();

// The listing as a map by process name (an empty map for an empty listing); the error is always
// none. A line of one word is state "UNKNOWN"; "pid N, uptime ..." gives Pid and Uptime; any
// other status text gives up to four of its words as End.
std::pair<SupervisorContainer, std::optional<Error>> parseSupervisorStubStats(
    std::string_view output);

// `supervisorctl status all`: its output, or the failure. supervisorctl exits with 3 whenever a
// process is not RUNNING, so that status with a non-empty output still counts as a listing.
[[nodiscard]] Result<std::string> runSupervisorStatus(const CollectionContext& ctx);

// (false, "supervisorctl command does not exists on your server") when it is not on the search
// path; full also runs the listing: (false, "supervisor status structure test failed") when that
// fails. Otherwise (true, "").
TestOutcome testSupervisorConnection(const CollectionContext& ctx, bool full);

// The processes of one pass; the map is null when no listing was obtained. The config is not
// used.
SupervisorContainer getSupervisorStatistics(const CollectionContext& ctx,
                                            const SupervisorConfig& config);

}  // namespace corvanel
