// The MySQL account's privileges against what the collector reads: without PROCESS,
// `show processlist` lists only the account's own connections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "integrations/mysql/mysql_client.h"
#include "integrations/privilege_advice.h"

namespace corvanel {

// Whether the *.* lines of SHOW GRANTS give privilege (or ALL PRIVILEGES).
bool mysqlGrantsInclude(const std::vector<std::string>& grants, std::string_view privilege);

// CURRENT_USER()'s "name@host" as an account in a statement: `name`@`host`, backticks doubled
// (quoted the same way whatever the server's sql_mode).
std::string mysqlAccountText(std::string_view currentUser);

// The statement that grants PROCESS to that account.
std::string mysqlProcessGrant(std::string_view currentUser);

// One connection (the connection test's time limits), CURRENT_USER() and SHOW GRANTS.
PrivilegeCheck checkMysqlPrivileges(const MysqlConfig& config);

}  // namespace corvanel
