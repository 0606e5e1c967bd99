// Disk Health setup: runs one whole collection as its test.
#include "integrations/integrate_disk_health.h"

#include "integrations/integration_files.h"
#include "integrations/integration_setup.h"
#include "stats/disk_health.h"

namespace corvanel {
Result<DiskHealthConfig> parseDiskHealthConfigFile() {
  auto enabled = readEnabledConfig(diskHealthIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  // The value is handed on as the raw text from the file; whether it means enabled is left to the
  // caller, and a file without the key gives "".
  return DiskHealthConfig{std::move(*enabled)};
}

Status updateDiskHealthConfigFile(const std::string& enabled) {
  return writeEnabledConfig(diskHealthIntegrationConfigFile, enabled);
}

void integrateDiskHealth() {
  runOnOffSetup(
      diskHealthIntegrationConfigFile,
      [] {
        // The config file is not written until this test passes, so "true" is passed in directly
        // instead of being read back.
        auto [ok, message] = testDiskHealthConnection("true", true);
        return TestOutcome{ok, std::move(message)};
      },
      /*messageOnlyOnFailure=*/true);
}

}  // namespace corvanel
