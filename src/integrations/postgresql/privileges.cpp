#include "integrations/postgresql/privileges.h"

namespace corvanel {
namespace {

// "1" when the connected role sees every session's statistics. pg_monitor is looked up by name so
// that a server without it answers "0" instead of failing.
constexpr const char* kCoveredQuery =
    "SELECT CASE WHEN r.rolsuper OR EXISTS (SELECT 1 FROM pg_roles m WHERE m.rolname IN "
    "('pg_monitor', 'pg_read_all_stats') AND pg_has_role(r.oid, m.oid, 'USAGE')) THEN '1' "
    "ELSE '0' END AS c FROM pg_roles r WHERE r.rolname = current_user;";

}  // namespace

std::string postgresqlIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string postgresqlMonitorGrant(std::string_view role) {
  return "GRANT pg_monitor TO " + postgresqlIdentifier(role) + ";";
}

PrivilegeCheck checkPostgresqlPrivileges(const PostgresqlConfig& config) {
  auto rows = queryPostgresqlOnce(config, kCoveredQuery);
  if (!rows) return privilegesUnchecked(rows.error().message);
  if (rows->empty() || !rows->front().contains("c"))
    return privilegesUnchecked("the server did not describe the role");
  PrivilegeCheck check;
  if (rows->front().at("c") != "1") {
    // The role connected under the configured name exactly (row values are lower-cased).
    check.missing.push_back({"pg_monitor",
                             "other sessions' states and statements and the sizes of databases "
                             "this role cannot connect to stay hidden",
                             postgresqlMonitorGrant(config.User)});
  }
  return check;
}

}  // namespace corvanel
