// Netstat setup: nothing to ask and nothing to test; the collection pass reads /proc.
#include "integrations/netstat/integration.h"

#include "integrations/integration_setup.h"
#include "integrations/netstat/linux_netstat.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateNetstat(const CollectionContext&) {
  return runOnOffSetup(netstatIntegrationConfigFile, [] { return TestOutcome{true, ""}; });
}

namespace {

constexpr IntegrationParts<NetstatConfig, Netstat> kParts{
    .read = parseNetstatConfigFile,
    .configured = enabledIsTrue<NetstatConfig>,
    .collect = getNetstatStatistics};

}  // namespace

// Netstat exists on every Linux host and has no test: configured is enough.
constexpr IntegrationRow kNetstatIntegration{
    .statusName = "Netstat",
    .menuNumber = 9,
    .menuLabel = "Netstat",
    .shortName = "netstat",
    .configFile = {netstatIntegrationConfigFile, kEnabledKeys},
    .presence = Presence::Always,
    .unit = bindUnit<kParts>(),
    .hasNoTest = true,
    .setup = integrateNetstat,
    .serverHint = kNetstatServerHint};

}  // namespace corvanel
