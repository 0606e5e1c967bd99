// The PostgreSQL role's privileges against what the collector reads: without superuser or
// pg_monitor (or its pg_read_all_stats), other sessions' states in pg_stat_activity, other
// users' statements in pg_stat_statements and the sizes of databases the role cannot connect to
// stay hidden.
#pragma once

#include <string>
#include <string_view>

#include "integrations/postgresql/postgresql.h"
#include "integrations/privilege_advice.h"

namespace corvanel {

// name as an identifier in a statement: in double quotes, double quotes doubled.
std::string postgresqlIdentifier(std::string_view name);

// The statement that grants pg_monitor to role.
std::string postgresqlMonitorGrant(std::string_view role);

// One connection (the connection test's time limits) and one statement.
PrivilegeCheck checkPostgresqlPrivileges(const PostgresqlConfig& config);

}  // namespace corvanel
