#include "integrations/mysql/privileges.h"

#include "base/unicode.h"

namespace corvanel {
namespace {

std::string quotedName(std::string_view name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// The first column of each row, NULL as "".
std::vector<std::string> firstColumn(const MysqlTable& table) {
  std::vector<std::string> out;
  for (const auto& row : table.rows) out.push_back(row.empty() || !row[0] ? "" : *row[0]);
  return out;
}

}  // namespace

bool mysqlGrantsInclude(const std::vector<std::string>& grants, std::string_view privilege) {
  constexpr std::string_view kGlobal = " ON *.* TO ";
  for (const std::string& line : grants) {
    if (!line.starts_with("GRANT ")) continue;
    const std::size_t on = line.find(kGlobal);
    if (on == std::string::npos) continue;
    std::string_view list = std::string_view(line).substr(6, on - 6);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string item = asciiLower(trimSpace(list.substr(0, comma)));
      if (item == asciiLower(privilege) || item == "all privileges" || item == "all") return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string mysqlAccountText(std::string_view currentUser) {
  const std::size_t at = currentUser.rfind('@');
  if (at == std::string_view::npos) return quotedName(currentUser);
  return quotedName(currentUser.substr(0, at)) + "@" + quotedName(currentUser.substr(at + 1));
}

std::string mysqlProcessGrant(std::string_view currentUser) {
  return "GRANT PROCESS ON *.* TO " + mysqlAccountText(currentUser) + ";";
}

PrivilegeCheck checkMysqlPrivileges(const MysqlConfig& config) {
  auto conn = MysqlConnection::open(config, "information_schema");
  if (!conn) return privilegesUnchecked(conn.error().message);
  auto account = conn->query("SELECT CURRENT_USER();");
  if (!account) return privilegesUnchecked(account.error().message);
  const std::vector<std::string> names = firstColumn(*account);
  if (names.empty()) return privilegesUnchecked("the server did not name the account");
  // The lines can carry a password hash: they are only searched, never shown.
  auto grants = conn->query("SHOW GRANTS;");
  if (!grants) return privilegesUnchecked(grants.error().message);
  PrivilegeCheck check;
  if (!mysqlGrantsInclude(firstColumn(*grants), "PROCESS")) {
    check.missing.push_back({"PROCESS",
                             "the process list shows only this account's own connections",
                             mysqlProcessGrant(names.front())});
  }
  return check;
}

}  // namespace corvanel
