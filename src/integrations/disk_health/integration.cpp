// Disk Health setup: runs one whole collection as its test.
#include "integrations/disk_health/integration.h"

#include "integrations/disk_health/disk_health.h"
#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"

namespace corvanel {

// Ties the disk health collector into the integration table. The row at the end carries the setup
// entry point and, through kParts, the config reader, enabled check, quick test and collector.
// Setup runs before "true" has been written to the config file, so it passes a config built in
// place and asks for a full collection.
bool integrateDiskHealth(const CollectionContext& ctx) {
  return runOnOffSetup(
      diskHealthIntegrationConfigFile,
      [&ctx] { return testDiskHealthConnection(ctx, DiskHealthConfig{"true"}, true); },
      /*messageOnlyOnFailure=*/true);
}

namespace {

// Fixes the third argument to false, leaving a function of context and config alone, as kParts
// takes it.
TestOutcome diskHealthQuickTest(const CollectionContext& ctx, const DiskHealthConfig& config) {
  return testDiskHealthConnection(ctx, config, false);
}

// Used below as a template argument of bindUnit, so it has to stay a constant expression.
constexpr IntegrationParts<DiskHealthConfig, DiskHealth> kParts{
    .read = parseDiskHealthConfigFile,
    .configured = enabledIsTrue<DiskHealthConfig>,
    .quickTest = diskHealthQuickTest,
    .collect = getDiskHealthStatistics};

}  // namespace

// The extern declaration in the header gives this constant external linkage; without it, a
// namespace-scope constexpr would be local to this source.
constexpr IntegrationRow kDiskHealthIntegration{.statusName = "Disk_Health",
                                                .menuNumber = 14,
                                                .menuLabel = "Disk Health (smartctl)",
                                                .shortName = "disk health",
                                                .configFile = kDiskHealthConfigFile,
                                                .presence = Presence::CommandFound,
                                                .names = {"smartctl"},
                                                .unit = bindUnit<kParts>(),
                                                .setup = integrateDiskHealth,
                                                .serverHint = kDiskHealthServerHint};

}  // namespace corvanel
