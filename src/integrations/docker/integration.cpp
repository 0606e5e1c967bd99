// Docker setup: the client must be on the search path; the engine is asked nothing until the
// first collection pass.
#include "integrations/docker/integration.h"

#include "integrations/docker/docker.h"
#include "integrations/integration_files.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {
Result<DockerConfig> parseDockerConfigFile() {
  auto enabled = readEnabledConfig(dockerIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return DockerConfig{std::move(*enabled)};
}

Status updateDockerConfigFile(const std::string& enabled) {
  return writeEnabledConfig(dockerIntegrationConfigFile, enabled);
}

bool integrateDocker(const CollectionContext&) {
  return runOnOffSetup(dockerIntegrationConfigFile, [] { return testDockerConnection(); });
}

namespace {
TestOutcome dockerQuickTest(const CollectionContext&, const IntegrationConfig&) {
  return testDockerConnection();
}
void collectDocker(const CollectionContext&, const IntegrationConfig& config, Data& data) {
  data.Docker = getDockerStatistics(configValue(config, "Enabled"));
}
}  // namespace

constexpr IntegrationRow kDockerIntegration{.statusName = "Docker",
                                            .menuNumber = 8,
                                            .menuLabel = "Docker",
                                            .shortName = "docker",
                                            .configFile = dockerIntegrationConfigFile,
                                            .presence = Presence::CommandFound,
                                            .names = {"docker"},
                                            .configured = Configured::EnabledIsTrue,
                                            .quickTest = dockerQuickTest,
                                            .collect = collectDocker,
                                            .setup = integrateDocker,
                                            .serverHint = kDockerServerHint};

}  // namespace corvanel
