// Supervisor setup: an on/off integration without a storage file; its test message (empty on
// success) is always printed.
#include "integrations/supervisor/integration.h"

#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"
#include "integrations/supervisor/supervisor.h"

namespace corvanel {

bool integrateSupervisor(const CollectionContext& ctx) {
  return runOnOffSetup(supervisorIntegrationConfigFile,
                       [&ctx] { return testSupervisorConnection(ctx, true); });
}

namespace {

TestOutcome supervisorQuickTest(const CollectionContext& ctx, const SupervisorConfig&) {
  return testSupervisorConnection(ctx, false);
}

constexpr IntegrationParts<SupervisorConfig, SupervisorContainer> kParts{
    .read = parseSupervisorConfigFile,
    .configured = enabledIsTrue<SupervisorConfig>,
    .quickTest = supervisorQuickTest,
    .collect = getSupervisorStatistics};

}  // namespace

constexpr IntegrationRow kSupervisorIntegration{.statusName = "Supervisor",
                                                .menuNumber = 4,
                                                .menuLabel = "Supervisor",
                                                .shortName = "supervisor",
                                                .configFile = kSupervisorConfigFile,
                                                .presence = Presence::CommandFound,
                                                .names = {"supervisorctl"},
                                                .unit = bindUnit<kParts>(),
                                                .setup = integrateSupervisor,
                                                .serverHint = kSupervisorServerHint};

}  // namespace corvanel
