// The Docker integration's setup and config file: it has no settings, only `Enabled`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::string_view dockerIntegrationConfigFile = "docker_integration.conf";

struct DockerConfig {
  std::string Enabled;
};

[[nodiscard]] Result<DockerConfig> parseDockerConfigFile();
[[nodiscard]] Status updateDockerConfigFile(const std::string& enabled);

// Menu entry 8: checks that the `docker` client is found, then writes `Enabled` "true".
bool integrateDocker(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kDockerIntegration;

}  // namespace corvanel
