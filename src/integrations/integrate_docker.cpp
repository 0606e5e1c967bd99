// Docker setup: the client must be on the search path; the engine is asked nothing until the
// first collection pass.
#include "integrations/integrate_docker.h"

#include "integrations/integration_files.h"
#include "integrations/integration_setup.h"
#include "stats/docker.h"

namespace corvanel {
Result<DockerConfig> parseDockerConfigFile() {
  auto enabled = readEnabledConfig(dockerIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return DockerConfig{std::move(*enabled)};
}

Status updateDockerConfigFile(const std::string& enabled) {
  return writeEnabledConfig(dockerIntegrationConfigFile, enabled);
}

void integrateDocker() {
  runOnOffSetup(dockerIntegrationConfigFile, [] {
    auto [ok, message] = testDockerConnection();
    return TestOutcome{ok, std::move(message)};
  });
}

}  // namespace corvanel
