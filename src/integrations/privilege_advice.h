// What the database and broker integrations find missing in their account's privileges, and the
// lines the setup (and `check`) print for it. The grant texts are advice for the operator to run
// as an administrator; the agent never runs them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "integrations/integration_row.h"
#include "integrations/privilege_check.h"

namespace corvanel {

// Two lines per missing privilege ("missing privilege: ..." and "  grant it with: ..."), or one
// "could not check privileges: ..." line; none when nothing is missing.
std::vector<std::string> privilegeAdviceLines(const PrivilegeCheck& check);

// The check of row's integration with its config file's values, for the integrations that have
// one (mysql, postgresql, rabbitmq, mongodb); nullopt for the others. Bounded by the integration's
// own connection time limits; meant to run after its connection test passed.
std::optional<PrivilegeCheck> checkIntegrationPrivileges(const IntegrationRow& row,
                                                         const CollectionContext& ctx,
                                                         const LoadedConfig& config);

}  // namespace corvanel
