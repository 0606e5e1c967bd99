// What a database or broker account lacks for its integration's collector: the result of the
// privilege checks that setup and `check` run after a passed connection test.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace corvanel
