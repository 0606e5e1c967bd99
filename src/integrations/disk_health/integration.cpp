// Disk Health setup: runs one whole collection as its test.
#include "integrations/disk_health/integration.h"

#include "integrations/disk_health/disk_health.h"
#include "integrations/integration_files.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {
Result<DiskHealthConfig> parseDiskHealthConfigFile() {
  auto enabled = readEnabledConfig(diskHealthIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return DiskHealthConfig{std::move(*enabled)};
}

Status updateDiskHealthConfigFile(const std::string& enabled) {
  return writeEnabledConfig(diskHealthIntegrationConfigFile, enabled);
}

bool integrateDiskHealth(const CollectionContext&) {
  return runOnOffSetup(
      diskHealthIntegrationConfigFile, [] { return testDiskHealthConnection("true", true); },
      /*messageOnlyOnFailure=*/true);
}

namespace {
TestOutcome diskHealthQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testDiskHealthConnection(configValue(config, "Enabled"), false);
}
void collectDiskHealth(const CollectionContext&, const IntegrationConfig& config, Data& data) {
  data.DiskHealth = getDiskHealthStatistics(configValue(config, "Enabled"));
}
}  // namespace

constexpr IntegrationRow kDiskHealthIntegration{.statusName = "Disk_Health",
                                                .menuNumber = 14,
                                                .menuLabel = "Disk Health (smartctl)",
                                                .shortName = "disk health",
                                                .configFile = diskHealthIntegrationConfigFile,
                                                .presence = Presence::CommandFound,
                                                .names = {"smartctl"},
                                                .configured = Configured::EnabledIsTrue,
                                                .quickTest = diskHealthQuickTest,
                                                .collect = collectDiskHealth,
                                                .setup = integrateDiskHealth,
                                                .serverHint = kDiskHealthServerHint};

}  // namespace corvanel
