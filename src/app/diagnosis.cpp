// The `diagnosis` check list. The connection checks count any answer below status 500 as
// reachable: the dummy key and server "z" are expected to be refused. Every request has the
// HTTP layer's 10-second limit.
#include "app/diagnosis.h"

#include "agent/collection_pass.h"
#include "agent/pass_watchdog.h"
#include "agent/snapshot.h"
#include "base/console.h"
#include "base/exec.h"
#include "base/http.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/settings.h"
#include "base/terminal.h"
#include "base/unicode.h"
#include "base/url.h"
#include "service/get_node.h"
#include "state/config.h"

namespace corvanel {
namespace {

// True for an answer whose status code is below 500; false for a transport failure.
bool reachable(const HttpResponse& r) {
  if (r.status == kHttpErrorStatus) return false;
  const auto code = parseI64(std::string_view(r.status).substr(0, r.status.find(' ')));
  return code && *code < 500;
}

// The node's answer to a post, as the sending reads it: "update" and "last_version".
bool isNodeResponse(std::string_view body) {
  auto doc = parseJsonObject(body);
  if (!doc) return false;
  bool update = false;
  std::string version;
  return decodeMember(*doc, "update", update).has_value() &&
         decodeMember(*doc, "last_version", version).has_value();
}

void checkLine(std::string_view check, bool ok) {
  printOut(std::string(check) + (ok ? " [OK]\n" : " [FAILED]\n"));
}

}  // namespace

void noteCollectionWait() {
  noteWaitOnTerminal("collecting this server's statistics (up to " + std::to_string(kPassBudget) +
                     " s)\u2026");
}

void notePostWait(const std::string& nodeUrl) {
  if (nodeUrl.empty()) {
    noteWaitOnTerminal("finding this server's node at " + httpWaitText(settings().coreUrl) +
                       "\u2026");
  } else {
    noteWaitOnTerminal("sending to " + httpWaitText(nodeUrl) + "\u2026");
  }
}

bool testCoreConnection() {
  const HttpResponse r = httpRequest(settings().coreUrl + "validate-key/z", "", "GET",
                                     {{"Cache-Control", "no-cache"},
                                      {"Accept", "application/json"},
                                      {"Content-Type", "multipart/form-data"}});
  return reachable(r);
}

bool testNodeConnection(const std::string& nodeUrl) {
  const HttpResponse r = httpRequest(nodeUrl + "server/z/statistics/add", "", "POST", {});
  return reachable(r);
}

bool testSendData() {
  setVerbose(false);
  if (const auto config = parseConfigFile(); config && config->NodeUrl.empty()) notePostWait("");
  const auto rc = getRequestConfig(true);
  if (!rc || rc->config.NodeUrl.empty()) return false;
  clearCorvanelLogs();
  noteCollectionWait();
  const auto body = encodeSnapshot(getData());
  if (!body) return false;
  notePostWait(rc->config.NodeUrl);
  const HttpResponse r = httpRequest(
      rc->config.NodeUrl + "server/" + escapePathSegment(rc->config.Uid) + "/statistics/add", *body,
      "POST", rc->headers);
  return r.status == "200 OK" && isNodeResponse(r.body);
}

bool diagnosis() {
  bool failed = false;
  const auto record = [&failed](std::string_view check, bool ok) {
    checkLine(check, ok);
    failed = failed || !ok;
  };

  const auto config = parseConfigFile();
  record("Config file ......................",
         config && !config->Uid.empty() && !config->Password.empty() && !config->NodeUrl.empty());
  noteWaitOnTerminal("checking " + httpWaitText(settings().coreUrl) + "\u2026");
  record("Connection to core ...............", testCoreConnection());
  if (config && !config->NodeUrl.empty()) {
    noteWaitOnTerminal("checking " + httpWaitText(config->NodeUrl) + "\u2026");
    record("Connection to node ...............", testNodeConnection(config->NodeUrl));
  }
  record("Send data ........................", testSendData());
  if (lookPath("systemctl")) {
    const auto out = executeCommand("systemctl", {"is-active", "corvanel"});
    record("Service ..........................", out && trimSpace(*out) == "active");
  }
  if (failed) {
    printOut("\nAdditionally, you can run \u2018corvanel debug\u2019 for more details\n");
    printOut("You can always reach " + std::string(kSupportEmail) +
             " for help, please provide the above output\n");
  }
  return !failed;
}

}  // namespace corvanel
