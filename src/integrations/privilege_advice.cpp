#include "integrations/privilege_advice.h"

namespace corvanel {

std::vector<std::string> privilegeAdviceLines(const PrivilegeCheck& check) {
  if (check.unchecked) return {"could not check privileges: " + *check.unchecked};
  std::vector<std::string> lines;
  for (const MissingPrivilege& m : check.missing) {
    lines.push_back("missing privilege: " + m.name + " (" + m.effect + ")");
    lines.push_back("  grant it with: " + m.grant);
  }
  return lines;
}

std::optional<PrivilegeCheck> checkIntegrationPrivileges(const IntegrationRow& row,
                                                         const CollectionContext& ctx,
                                                         const LoadedConfig& loaded) {
  if (row.unit.readConfig != nullptr) return rowPrivileges(row, ctx, loaded);
  return std::nullopt;
}

}  // namespace corvanel
