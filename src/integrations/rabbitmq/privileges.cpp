/*
 * Finds out what the configured broker user is not allowed to see and words the commands that
 * would grant it. checkRabbitmqPrivileges first asks the broker who the user is and stops there
 * when the monitoring right is lacking; otherwise it compares the list of virtual hosts with those
 * whose exchanges the user gets to see. A request that fails or an answer that cannot be read ends
 * the check as unchecked with its reason, never as a missing privilege. The commands are only
 * built as text, with the broker's names quoted for a shell.
 */
#include "integrations/rabbitmq/privileges.h"

#include <algorithm>

#include "base/http.h"
#include "base/json.h"
#include "base/unicode.h"
#include "integrations/rabbitmq/management_api.h"

namespace corvanel {
namespace {

// Between single quotes a POSIX shell takes every character literally but the quote itself. That
// one is written by closing the quotes, adding an escaped quote and opening them again: O'Brien
// becomes 'O'\''Brien'.
std::string shellWord(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The names at member of each element of a list answer; the reason when it is not one.
Result<std::vector<std::string>> listed(const HttpResponse& r, std::string_view path,
                                        std::string_view member) {
  // When no HTTP answer came, the body holds the reason in place of a page, so it is passed on as
  // the message.
  if (r.status == kHttpErrorStatus) return fail(r.body);
  if (r.status != "200 OK") return fail(std::string(path) + " answered " + r.status);
  auto doc = parseRabbitmqAnswer(r.body);
  const nlohmann::ordered_json* items = doc ? &*doc : nullptr;
  // Both shapes are taken, an object with "items" or a bare array. items leads into doc, so the
  // names are copied out before doc goes.
  if (items && items->is_object() && items->contains("items")) items = &(*items)["items"];
  if (!items || !items->is_array()) return fail(std::string(path) + " answered no list");
  std::vector<std::string> out;
  for (const auto& item : *items) out.push_back(rabbitmqMemberText(item, member));
  return out;
}

bool covers(const RabbitmqWhoami& who) {
  // Tags are compared exactly, and either of the two is enough.
  return std::ranges::any_of(
      who.tags, [](const std::string& t) { return t == "monitoring" || t == "administrator"; });
}

}  // namespace

Result<RabbitmqWhoami> parseRabbitmqWhoami(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  const auto name = doc->find("name");
  // The name is required because both grant commands are built around it; missing or odd tags
  // merely leave the list empty.
  if (name == doc->end() || !name->is_string()) return fail("the answer names no user");
  RabbitmqWhoami who{name->get<std::string>(), {}};
  const auto tags = doc->find("tags");
  if (tags != doc->end() && tags->is_array()) {
    for (const auto& t : *tags) {
      if (t.is_string()) who.tags.push_back(t.get<std::string>());
    }
  } else if (tags != doc->end() && tags->is_string()) {
    // Tags can also come as one text: "monitoring, management" gives the two tags without the
    // blank, and an empty piece between two commas is dropped. The view leads into doc, which
    // stays alive for the whole loop.
    std::string_view text = tags->get_ref<const std::string&>();
    while (!text.empty()) {
      const std::size_t comma = text.find(',');
      if (auto t = trimSpace(text.substr(0, comma)); !t.empty()) who.tags.emplace_back(t);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  return who;
}

std::string rabbitmqMonitoringCommand(const RabbitmqWhoami& who) {
  std::string command = "rabbitmqctl set_user_tags " + shellWord(who.name) + " monitoring";
  // set_user_tags replaces the user's whole list, so the tags already held are repeated; without
  // them the user would lose these. For user app with the tag management the command ends in 'app'
  // monitoring 'management'.
  for (const std::string& t : who.tags) command += " " + shellWord(t);
  return command;
}

// Keeps the order of vhosts, so the advice follows the order in which the broker listed them.
std::vector<std::string> rabbitmqVhostsWithoutAccess(const std::vector<std::string>& vhosts,
                                                     const std::vector<std::string>& accessible) {
  std::vector<std::string> out;
  for (const std::string& v : vhosts) {
    if (std::ranges::find(accessible, v) == accessible.end()) out.push_back(v);
  }
  return out;
}

std::string rabbitmqReadCommand(std::string_view vhost, std::string_view user) {
  // set_permissions takes its patterns in the order configure, write, read, so '.*' applies to
  // reading.
  return "rabbitmqctl set_permissions -p " + shellWord(vhost) + " " + shellWord(user) +
         " '' '' '.*'";
}

PrivilegeCheck checkRabbitmqPrivileges(const CollectionContext& ctx, const RabbitmqConfig& config) {
  const std::string& uri = config.Uri;
  const HttpResponse r = rabbitmqGet(ctx, uri + "/api/whoami", config);
  if (r.status == kHttpErrorStatus) return privilegesUnchecked(r.body);
  if (r.status != "200 OK") return privilegesUnchecked("/api/whoami answered " + r.status);
  auto who = parseRabbitmqWhoami(r.body);
  if (!who) return privilegesUnchecked("/api/whoami: " + who.error().message);
  PrivilegeCheck check;
  if (!covers(*who)) {
    check.missing.push_back({"the monitoring tag",
                             "the nodes and other users' connections are refused or hidden",
                             rabbitmqMonitoringCommand(*who)});
    // Without it the user sees only the virtual hosts it may enter: nothing to compare.
    return check;
  }
  // Every virtual host (the tag shows them all) against those whose exchanges the user may list:
  // amq.direct exists in each one and cannot be deleted.
  auto vhosts =
      listed(rabbitmqGet(ctx, uri + "/api/vhosts?page=1&page_size=500&columns=name", config),
             "/api/vhosts", "name");
  // From here on the user has the tag, so a failed list means the access could not be compared,
  // not that it is missing.
  if (!vhosts) return privilegesUnchecked(vhosts.error().message);
  auto exchanges =
      listed(rabbitmqGet(ctx,
                         uri + "/api/exchanges?page=1&page_size=500&name=amq.direct&columns=vhost,"
                               "name",
                         config),
             "/api/exchanges", "vhost");
  if (!exchanges) return privilegesUnchecked(exchanges.error().message);
  // With virtual hosts "/" and "app" and amq.direct seen only in "/", the one entry added is for
  // "app".
  for (const std::string& vhost : rabbitmqVhostsWithoutAccess(*vhosts, *exchanges)) {
    check.missing.push_back({"read permission on virtual host " + vhost,
                             "its exchanges and queues are left out",
                             rabbitmqReadCommand(vhost, who->name)});
  }
  return check;
}

}  // namespace corvanel
