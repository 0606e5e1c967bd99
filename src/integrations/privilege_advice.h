// What the database and broker integrations find missing in their account's privileges, and the
// lines the setup (and `check`) print for it. The grant texts are advice for the operator to run
// as an administrator; the agent never runs them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "integrations/privilege_check.h"

namespace corvanel {

// Two lines per missing privilege ("missing privilege: ..." and "  grant it with: ..."), or one
// "could not check privileges: ..." line; none when nothing is missing.
std::vector<std::string> privilegeAdviceLines(const PrivilegeCheck& check);

}  // namespace corvanel
