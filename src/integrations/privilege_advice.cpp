/*
 * Turns a privilege check into text lines, two per missing privilege, in the order they were
 * recorded.
 */
#include "integrations/privilege_advice.h"

namespace corvanel {

std::vector<std::string> privilegeAdviceLines(const PrivilegeCheck& check) {
  // The reason replaces everything else: entries in missing are not listed.
  if (check.unchecked) return {"could not check privileges: " + *check.unchecked};
  std::vector<std::string> lines;
  for (const MissingPrivilege& m : check.missing) {
    lines.push_back("missing privilege: " + m.name + " (" + m.effect + ")");
    lines.push_back("  grant it with: " + m.grant);
  }
  return lines;
}

}  // namespace corvanel
