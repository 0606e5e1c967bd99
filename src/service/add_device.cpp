#include "service/add_device.h"

#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/http.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/settings.h"
#include "base/terminal.h"
#include "base/url.h"
#include "state/config.h"
#include "stats/host_identity.h"

namespace corvanel {
namespace {

constexpr std::string_view kControlPanel = "app.velmoria.com";

// Appended to messages about failures after the core's "200 OK"; the leading period closes the
// error text before it.
const char* const kAfterAccepted = ". Delete your server from Velmoria panel and try again.";

// The registration answer: an object whose "uid", "password", "node_url" and "log_file" are
// texts when present. Without a uid and a password the server could never send, so such an
// answer fails rather than being stored; a uid of "." or ".." would name another endpoint of the
// service in every request path.
Status decodeConfigAnswer(std::string_view body, Config& out) {
  auto doc = parseJsonObject(body);
  if (!doc) return std::unexpected(doc.error());
  for (auto [key, field] :
       {std::pair{"uid", &out.Uid}, std::pair{"password", &out.Password},
        std::pair{"node_url", &out.NodeUrl}, std::pair{"log_file", &out.LogFile}}) {
    if (auto st = decodeMember(*doc, key, *field); !st) return st;
  }
  if (out.Uid.empty()) return fail("the answer holds no uid");
  if (out.Password.empty()) return fail("the answer holds no password");
  if (out.Uid == "." || out.Uid == "..")
    return fail("the answer's uid \"" + out.Uid + "\" is not usable");
  return {};
}

}  // namespace

std::string encodeDeviceInfo(const deviceInfo& info) {
  using nlohmann::ordered_json;
  const Preferences& p = info.Prefs;
  // ordered_json keeps members in the order written here, whereas plain nlohmann::json would sort
  // them by name. The preferences are strings, so a switch goes out as the text "true", not as a
  // JSON boolean.
  ordered_json prefs = {
      {"group", p.Group},
      {"subgroup", p.SubGroup},
      {"notification", p.Notification},
      {"auto_discovery", p.AutoDiscovery},
      {"auto_trigger", p.AutoTrigger},
      {"auto_update", p.AutoUpdate},
      {"module_ping", p.ModulePing},
      {"module_http", p.ModuleHttp},
      {"module_dns", p.ModuleDns},
      {"module_ftp", p.ModuleFtp},
      {"module_smtp", p.ModuleSmtp},
      {"module_imap", p.ModuleImap},
      {"module_pop3", p.ModulePop3},
      {"ipv4", p.Ipv4},
      {"ipv6", p.Ipv6},
      {"heartbeat", p.Heartbeat},
  };
  ordered_json body = ordered_json::object();
  // No qualifying address is sent as JSON null, which stays distinct from an empty list.
  body["ips"] = info.IPs ? ordered_json(*info.IPs) : ordered_json(nullptr);
  body["hostname"] = info.Hostname;
  body["preferences"] = std::move(prefs);
  body["platform"] = info.Platform;
  body["region"] = info.Region;
  // Operator text may hold invalid UTF-8: it is sent as U+FFFD rather than failing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string validateApiKey(const std::string& apiKey) {
  // The key is part of the path, so it is escaped: a "/" or "?" typed into it would otherwise
  // change which URL is requested.
  const HttpResponse r =
      httpRequest(settings().coreUrl + "validate-key/" + escapePathSegment(apiKey), "", "GET",
                  {{"Cache-Control", "no-cache"},
                   {"Accept", "application/json"},
                   {"Content-Type", "multipart/form-data"}});
  // Compares the whole status text, so other success codes such as "201 Created" are also treated
  // as failures.
  if (r.status != "200 OK") {
    return "Unable to validate API key. Server responded with status " + r.status;
  }
  static const std::pair<const char*, const char*> kWords[] = {
      {"invalid_key", "Your API key is invalid."},
      {"no_access", "You don't have access to add a server."},
      {"reached_maximum", "You have reached the maximum number of servers you can add."},
      {"unconfirmed_email", "You have to confirm your accounts Email address first."},
  };
  // A refusal can also come with status 200, so the body decides. Each word is searched for
  // anywhere in it, and if several occur the first row of the table wins.
  for (const auto& [word, message] : kWords) {
    if (r.body.find(word) != std::string::npos) return message;
  }
  return "";
}

bool addDevice(const std::string& apiKey, std::int64_t region, const Preferences& preferences) {
  printOut("Validating API key ...\n");
  // The key is part of the request's path; the note names the service only.
  noteWaitOnTerminal("checking " + httpWaitText(settings().coreUrl) + "\u2026");
  if (const std::string problem = validateApiKey(apiKey); !problem.empty()) {
    printOut(problem + "\n");
    return false;
  }
  printOut("API key is valid ...\n");
  printOut("Adding your server to Velmoria ...\n");
  printOut("Collecting Server Info ...\n");
  const deviceInfo info{ipAddresses(), hostname(), preferences, settings().platform,
                        region > 0 ? region : 0};
  const std::string body = encodeDeviceInfo(info);
  printOut("Contacting Velmoria service ...\n");
  noteWaitOnTerminal("waiting for " + httpWaitText(settings().coreUrl) + "\u2026");
  const HttpResponse r = httpRequest(settings().coreUrl + "server/add", body, "POST",
                                     {{"Accept", "application/json"},
                                      {"Content-Type", "application/json"},
                                      {"Authorization", "Bearer " + apiKey}});
  if (r.status != "200 OK") {
    fmtPrintlnWithTime("Unable to register your server. HTTP status: " + r.status +
                       ", Response: " + shownBody(r.body));
    return false;
  }
  Config answer;
  const Status decoded = decodeConfigAnswer(r.body, answer);
  if (!decoded) {
    fmtPrintlnWithTime("Unable to parse server response: " + r.status + ", Response: " +
                       shownBody(r.body) + ", error: " + decoded.error().message + kAfterAccepted);
    return false;
  }
  if (auto current = parseConfigFile(); !current) {
    fmtPrintlnWithTime("Unable to get config: " + current.error().message + kAfterAccepted);
    return false;
  }
  // Under the file lock: the new identity, no node yet, the log file as it is.
  auto st = modifyConfigFile([&](Config& c) {
    c.Uid = answer.Uid;
    c.Password = answer.Password;
    c.NodeUrl.clear();
  });
  if (!st) {
    printOut(st.error().message + "\n");
    fmtPrintlnWithTime("Could not update config file: " + st.error().message);
    fmtPrintlnWithTime("Delete your server from Velmoria panel and try again.");
    return false;
  }
  if (!info.IPs && preferences.AutoDiscovery == "true") {
    printOut(
        "Auto discovery disabled because no public ip detected for your server. You can "
        "manually enable it by visiting " +
        std::string(kControlPanel) + ".\n");
  }
  printOut("Your server is now registered. Please visit " + std::string(kControlPanel) + ".\n");
  return true;
}

}  // namespace corvanel
