#include "integrations/integration_row.h"

namespace corvanel {
namespace {

// The reason the last failing quick test on this thread gave.
thread_local std::string quickTestReason;

}  // namespace

bool quickTestVerdict(std::pair<bool, std::string> outcome) {
  quickTestReason = outcome.first ? std::string() : std::move(outcome.second);
  return outcome.first;
}

std::string takeQuickTestReason() { return std::exchange(quickTestReason, std::string()); }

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
