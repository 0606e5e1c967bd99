#include "integrations/integration_row.h"

namespace corvanel {

TestOutcome runQuickTest(const IntegrationRow& row, const CollectionContext& ctx,
                         const IntegrationConfig& config) {
  if (row.hasNoTest) return {true, ""};
  if (row.quickTest == nullptr) return {false, ""};
  return row.quickTest(ctx, config);
}

bool integrationConfigured(const IntegrationRow& row, const IntegrationConfig& config) {
  switch (row.configured) {
    case Configured::Always:
      return true;
    case Configured::EnabledIsTrue:
      return configValue(config, "Enabled") == "true";
    case Configured::UriNotEmpty:
      return !configValue(config, "Uri").empty();
  }
  return false;
}

std::string configValue(const IntegrationConfig& config, const std::string& field) {
  const auto it = config.find(field);
  return it == config.end() ? std::string() : it->second;
}

Result<IntegrationConfig> readIntegrationConfigFile(std::string_view fileName) {
  return readIntegrationFields(integrationConfigPath(fileName));
}

}  // namespace corvanel
