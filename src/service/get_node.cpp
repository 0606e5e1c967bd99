#include "service/get_node.h"

#include "base/console.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/runtime.h"
#include "base/settings.h"
#include "base/url.h"

namespace corvanel {

HeaderMap credentialsHeaders(const std::string& uid, const std::string& password) {
  return {{"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"Uid", uid},
          {"Password", password}};
}

std::string verboseResponse(const std::string& body) {
  if (!isVerbose()) return "";
  return ", Response: " + shownBody(body);
}

Result<RequestConfig> getRequestConfig(bool refresh) {
  // With refresh the look-up repeats until a node is known; a round whose file became
  // unreadable answers with the previous round's record (no node yet), without failure.
  std::optional<RequestConfig> previous;
  for (;;) {
    auto config = parseConfigFile();
    if (!config) {
      if (!previous) return std::unexpected(config.error());
      runtime().sendDataStall.store(kNodeCheckStall);
      return *previous;
    }
    RequestConfig rc{*config, credentialsHeaders(config->Uid, config->Password)};
    // Checked with and without refresh and again on every round, since the file is read anew each
    // time.
    if (rc.config.Uid.empty() || rc.config.Password.empty()) {
      exitProcessWithLine(
          1,
          "This server could not be found because uid or password is empty in corvanel.conf. "
          "Consider registering this server again using \"corvanel register\" command");
    }
    // NodeUrl may still be empty here, so a caller without refresh has to test it, as sendData
    // does.
    if (!refresh) return rc;
    if (!rc.config.NodeUrl.empty()) {
      runtime().sendDataStall.store(kSendDataDefaultStall);
      return rc;
    }
    refreshNodeUrl(rc.config);
    if (!rc.config.NodeUrl.empty()) {
      runtime().sendDataStall.store(kNodeCheckStall);
      return rc;
    }
    previous = std::move(rc);
    runtime().sleepFor(std::chrono::seconds(kNodeCheckStall));
  }
}

std::string getNodeUrl(const std::string& uid, const std::string& password) {
  const HttpResponse r = httpRequest(settings().coreUrl + "server/" + escapePathSegment(uid), "",
                                     "GET", credentialsHeaders(uid, password));
  if (r.status == "200 OK") {
    const auto members = parseStringMap(r.body);
    if (!members) {
      fmtPrintlnWithTime("Could not find the nearest node. HTTP status: " + r.status +
                         ", error: " + members.error().message + verboseResponse(r.body));
      return "";
    }
    // A 200 answer without node_url gives "" with no line printed and no change to the attempt
    // count.
    auto it = members->find("node_url");
    return it == members->end() ? "" : it->second;
  }
  fmtPrintlnWithTime("Could not find the nearest node. HTTP status: " + r.status +
                     verboseResponse(r.body));
  if (r.status.find("404") != std::string::npos || r.status.find("401") != std::string::npos) {
    runtime().sendDataStall.store(kSendDataDefaultStall);
    // The fifth such answer in the life of the process ends it.
    if (runtime().fetchNode404Attempts.load() > 3) {
      exitProcessWithLine(1,
                          "This server could not be find. Consider registering it again using "
                          "\"corvanel register\" command: " +
                              r.status + verboseResponse(r.body));
    }
    // Four such answers take the count from 0 to 4; the fifth finds 4 > 3 and exits above. A
    // successful look-up does not reset it here.
    runtime().fetchNode404Attempts.fetch_add(1);
  }
  return "";
}

void refreshNodeUrl(Config& record) {
  fmtPrintlnWithTime("Finding the nearest node to your server...");
  const std::string node = getNodeUrl(record.Uid, record.Password);
  if (node.empty()) {
    record.NodeUrl.clear();
    return;
  }
  // The closing slash matters: sendData appends "server/" directly.
  record.NodeUrl = node + "/" + "corvanel/v2/";
  // Only node_url changes, and only while the file still names the server it was looked up
  // for: a registration by another process in the meantime is kept.
  auto st = modifyConfigFile([&](Config& current) {
    if (current.Uid == record.Uid) current.NodeUrl = record.NodeUrl;
  });
  // The record keeps its new NodeUrl when the write fails, so getRequestConfig still returns it to
  // its caller.
  if (!st) {
    printOut(st.error().message + "\n");
    fmtPrintlnWithTime("Could not update config file: " + st.error().message);
    return;
  }
  fmtPrintlnWithTime("The nearest node to your server has been assigned...");
  runtime().sendDataStall.store(kNodeCheckStall);
}

}  // namespace corvanel
