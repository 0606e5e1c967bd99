// Supervisor setup: an on/off integration without a storage file; its test message (empty on
// success) is always printed.
#include "integrations/supervisor/integration.h"

#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"
#include "integrations/supervisor/supervisor.h"

namespace corvanel {

bool integrateSupervisor(const CollectionContext&) {
  return runOnOffSetup(supervisorIntegrationConfigFile,
                       [] { return testSupervisorConnection(true); });
}

namespace {
TestOutcome supervisorQuickTest(const CollectionContext&, const IntegrationConfig&) {
  return testSupervisorConnection(false);
}
void collectSupervisor(const CollectionContext&, const IntegrationConfig& config, Data& data) {
  data.Supervisor.Proc = getSupervisorStatistics(configValue(config, "Enabled"));
}
}  // namespace

constexpr IntegrationRow kSupervisorIntegration{.statusName = "Supervisor",
                                                .menuNumber = 4,
                                                .menuLabel = "Supervisor",
                                                .shortName = "supervisor",
                                                .configFile = supervisorIntegrationConfigFile,
                                                .presence = Presence::CommandFound,
                                                .names = {"supervisorctl"},
                                                .configured = Configured::EnabledIsTrue,
                                                .quickTest = supervisorQuickTest,
                                                .collect = collectSupervisor,
                                                .setup = integrateSupervisor,
                                                .serverHint = kSupervisorServerHint};

}  // namespace corvanel
