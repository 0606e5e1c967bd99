// The Disk Health integration's setup and config file: it has no settings, only `Enabled`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::string_view diskHealthIntegrationConfigFile = "disk_health_integration.conf";

struct DiskHealthConfig {
  std::string Enabled;
};

[[nodiscard]] Result<DiskHealthConfig> parseDiskHealthConfigFile();
[[nodiscard]] Status updateDiskHealthConfigFile(const std::string& enabled);

// Menu entry 14: a full collection must yield at least one disk before `Enabled` "true" is
// written.
bool integrateDiskHealth(const CollectionContext& ctx);

// Its row of the integration table.
extern const IntegrationRow kDiskHealthIntegration;

}  // namespace corvanel
