// The Netstat integration's setup and config file: it has no settings, only `Enabled`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::string_view netstatIntegrationConfigFile = "netstat_integration.conf";

struct NetstatConfig {
  std::string Enabled;
};

[[nodiscard]] Result<NetstatConfig> parseNetstatConfigFile();
[[nodiscard]] Status updateNetstatConfigFile(const std::string& enabled);

// Menu entry 9: writes the config file with `Enabled` "true".
bool integrateNetstat(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kNetstatIntegration;

}  // namespace corvanel
