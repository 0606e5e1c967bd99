// Netstat setup: nothing to ask and nothing to test; the collection pass reads /proc.
#include "integrations/integrate_netstat.h"

#include "integrations/integration_files.h"
#include "integrations/integration_setup.h"

namespace corvanel {
Result<NetstatConfig> parseNetstatConfigFile() {
  auto enabled = readEnabledConfig(netstatIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return NetstatConfig{std::move(*enabled)};
}

Status updateNetstatConfigFile(const std::string& enabled) {
  return writeEnabledConfig(netstatIntegrationConfigFile, enabled);
}

void integrateNetstat() {
  runOnOffSetup(netstatIntegrationConfigFile, [] { return TestOutcome{true, ""}; });
}

}  // namespace corvanel
