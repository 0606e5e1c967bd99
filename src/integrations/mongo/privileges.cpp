/*
 * Decides whether the configured MongoDB user may run serverStatus and, if not, supplies the
 * statement that grants the role. checkMongoPrivileges() runs the shell once and hands its output
 * to mongoPrivilegesFromStatus(), which searches the listed privileges for the action on the
 * cluster. A failed run or an unreadable answer becomes an unchecked result with its reason, kept
 * apart from a privilege found missing.
 */
#include "integrations/mongo/privileges.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/unicode.h"
#include "integrations/mongo/shell_command.h"

namespace corvanel {
namespace {

// JSON's escaping, ASCII only: a valid JavaScript string literal.
std::string jsText(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool allowsServerStatus(const nlohmann::ordered_json& privilege) {
  if (!privilege.is_object()) return false;
  const auto resource = privilege.find("resource");
  const auto actions = privilege.find("actions");
  if (resource == privilege.end() || !resource->is_object() || actions == privilege.end() ||
      !actions->is_array())
    return false;
  const auto cluster = resource->find("cluster");
  // Only a resource with "cluster" set to true counts; the action on a single database or
  // collection is passed over.
  if (cluster == resource->end() || *cluster != true) return false;
  for (const auto& a : *actions) {
    if (a == "serverStatus") return true;
  }
  return false;
}

}  // namespace

Result<PrivilegeCheck> mongoPrivilegesFromStatus(std::string_view json) {
  // The shell may print a line of its own before the answer: the answer is the last line.
  std::string_view text = trimSpace(json);
  if (const std::size_t nl = text.rfind('\n'); nl != std::string_view::npos)
    text = text.substr(nl + 1);
  auto doc = parseJsonObject(text);
  if (!doc) return std::unexpected(doc.error());
  const auto info = doc->find("authInfo");
  if (info == doc->end() || !info->is_object()) return fail("the answer has no authInfo");
  const auto users = info->find("authenticatedUsers");
  const auto privileges = info->find("authenticatedUserPrivileges");
  // empty() is tested before front(), which is undefined on an empty array. An empty privilege
  // list is accepted here and ends as a missing privilege.
  if (users == info->end() || !users->is_array() || users->empty() || !users->front().is_object() ||
      privileges == info->end() || !privileges->is_array())
    return fail("the answer names no signed-in user and privileges");
  for (const auto& p : *privileges) {
    if (allowsServerStatus(p)) return PrivilegeCheck{};
  }
  const auto& who = users->front();
  const auto member = [&who](const char* key, const char* otherwise) {
    // A key that is absent or not text takes the fallback, so a user without "db" is granted the
    // role through "admin".
    const auto it = who.find(key);
    return it != who.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
  };
  const std::string name = member("user", "");
  const std::string db = member("db", "admin");
  PrivilegeCheck check;
  check.missing.push_back({"clusterMonitor", "serverStatus is refused, so no figures can be read",
                           mongoClusterMonitorGrant(db, name)});
  return check;
}

std::string mongoClusterMonitorGrant(const std::string& db, const std::string& user) {
  // Both names are escaped, so a user a"b is written "a\"b" and cannot end the literal early.
  return "db.getSiblingDB(" + jsText(db) + ").grantRolesToUser(" + jsText(user) +
         ", [{role: \"clusterMonitor\", db: \"admin\"}])";
}

PrivilegeCheck checkMongoPrivileges(const CollectionContext& ctx, const MongoConfig& config) {
  if (config.User.empty()) return {};
  auto out = runMongoShell(ctx, MongoUse::Privileges, config);
  if (!out) return privilegesUnchecked(out.error().message);
  auto check = mongoPrivilegesFromStatus(*out);
  if (!check) return privilegesUnchecked("connectionStatus: " + check.error().message);
  return *check;
}

}  // namespace corvanel
