#include "integrations/integration_row.h"

namespace corvanel {

Result<IntegrationConfig> readRowConfig(const IntegrationRow& row) {
  if (row.unit.readConfig == nullptr) return fail("no config reader");
  return row.unit.readConfig();
}

TestOutcome runQuickTest(const IntegrationRow& row, const CollectionContext& ctx,
                         const IntegrationConfig& config) {
  if (row.hasNoTest) return {true, ""};
  if (row.unit.quickTest == nullptr) return {false, ""};
  return row.unit.quickTest(ctx, config);
}

bool integrationConfigured(const IntegrationRow& row, const IntegrationConfig& config) {
  return row.unit.configured != nullptr && row.unit.configured(config);
}

std::optional<PrivilegeCheck> rowPrivileges(const IntegrationRow& row, const CollectionContext& ctx,
                                            const IntegrationConfig& config) {
  if (row.unit.privileges == nullptr) return std::nullopt;
  return row.unit.privileges(ctx, config);
}

}  // namespace corvanel
