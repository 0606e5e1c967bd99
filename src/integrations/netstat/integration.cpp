// Netstat setup: nothing to ask and nothing to test; the collection pass reads /proc.
#include "integrations/netstat/integration.h"

#include "integrations/integration_files.h"
#include "integrations/integration_setup.h"
#include "integrations/netstat/linux_netstat.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {
Result<NetstatConfig> parseNetstatConfigFile() {
  auto enabled = readEnabledConfig(netstatIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return NetstatConfig{std::move(*enabled)};
}

Status updateNetstatConfigFile(const std::string& enabled) {
  return writeEnabledConfig(netstatIntegrationConfigFile, enabled);
}

bool integrateNetstat(const CollectionContext&) {
  return runOnOffSetup(netstatIntegrationConfigFile, [] { return TestOutcome{true, ""}; });
}

namespace {
void collectNetstat(const CollectionContext& ctx, const IntegrationConfig& config, Data& data) {
  data.Netstat = getNetstatStatistics(ctx, configValue(config, "Enabled"));
}
}  // namespace

// Netstat exists on every Linux host and has no test: configured is enough.
constexpr IntegrationRow kNetstatIntegration{.statusName = "Netstat",
                                             .menuNumber = 9,
                                             .menuLabel = "Netstat",
                                             .shortName = "netstat",
                                             .configFile = netstatIntegrationConfigFile,
                                             .presence = Presence::Always,
                                             .configured = Configured::EnabledIsTrue,
                                             .hasNoTest = true,
                                             .collect = collectNetstat,
                                             .setup = integrateNetstat,
                                             .serverHint = kNetstatServerHint};

}  // namespace corvanel
