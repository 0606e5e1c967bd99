#include "integrations/integration_row.h"

namespace corvanel {

Result<LoadedConfig> readRowConfig(const IntegrationRow& row) {
  LoadedConfig loaded;
  if (row.unit.readConfig != nullptr) {
    auto typed = row.unit.readConfig();
    if (!typed) return std::unexpected(typed.error());
    loaded.typed = std::move(*typed);
    return loaded;
  }
  auto fields = readIntegrationConfigFile(row.configFile);
  if (!fields) return std::unexpected(fields.error());
  loaded.fields = std::move(*fields);
  return loaded;
}

TestOutcome runQuickTest(const IntegrationRow& row, const CollectionContext& ctx,
                         const LoadedConfig& config) {
  if (row.hasNoTest) return {true, ""};
  if (row.unit.readConfig != nullptr) return row.unit.quickTest(ctx, config.typed);
  if (row.quickTest == nullptr) return {false, ""};
  return row.quickTest(ctx, config.fields);
}

bool integrationConfigured(const IntegrationRow& row, const LoadedConfig& config) {
  if (row.unit.readConfig != nullptr) return row.unit.configured(config.typed);
  switch (row.configured) {
    case Configured::Always:
      return true;
    case Configured::EnabledIsTrue:
      return configValue(config.fields, "Enabled") == "true";
    case Configured::UriNotEmpty:
      return !configValue(config.fields, "Uri").empty();
  }
  return false;
}

std::optional<PrivilegeCheck> rowPrivileges(const IntegrationRow& row, const CollectionContext& ctx,
                                            const LoadedConfig& config) {
  if (row.unit.readConfig == nullptr) return std::nullopt;
  return row.unit.privileges(ctx, config.typed);
}

std::string configValue(const IntegrationConfig& config, const std::string& field) {
  const auto it = config.find(field);
  return it == config.end() ? std::string() : it->second;
}

Result<IntegrationConfig> readIntegrationConfigFile(std::string_view fileName) {
  return readIntegrationFields(integrationConfigPath(fileName));
}

}  // namespace corvanel
