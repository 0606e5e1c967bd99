// What the database and broker integrations find missing in their account's privileges, and the
// lines the setup (and `check`) print for it. The grant texts are advice for the operator to run
// as an administrator; the agent never runs them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integrations/integration_row.h"

namespace corvanel {

struct MissingPrivilege {
  // The privilege or role ("PROCESS", "pg_monitor").
  std::string name;
  // What the collector cannot read without it.
  std::string effect;
  // The statement or command that grants it, names quoted for where it runs.
  std::string grant;
};

struct PrivilegeCheck {
  std::vector<MissingPrivilege> missing;
  // Why the privileges could not be checked; then `missing` says nothing.
  std::optional<std::string> unchecked;
};

inline PrivilegeCheck privilegesUnchecked(std::string why) {
  PrivilegeCheck check;
  check.unchecked = std::move(why);
  return check;
}

// Two lines per missing privilege ("missing privilege: ..." and "  grant it with: ..."), or one
// "could not check privileges: ..." line; none when nothing is missing.
std::vector<std::string> privilegeAdviceLines(const PrivilegeCheck& check);

// The check of row's integration with its config file's values, for the integrations that have
// one (mysql, postgresql, rabbitmq, mongodb); nullopt for the others. Bounded by the integration's
// own connection time limits; meant to run after its connection test passed.
std::optional<PrivilegeCheck> checkIntegrationPrivileges(const IntegrationRow& row,
                                                         const IntegrationConfig& config);

}  // namespace corvanel
