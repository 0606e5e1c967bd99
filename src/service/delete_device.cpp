#include "service/delete_device.h"

#include "app/console.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "service/get_node.h"
#include "service/http.h"
#include "service/url.h"
#include "state/exec.h"

namespace corvanel {
namespace {

// Package managers may take long, but never forever.
constexpr std::chrono::minutes kUpdateDeadline{30};

std::string commandLine(const UpdateRow& row) {
  std::string line;
  for (const auto& step : row.steps) {
    if (!line.empty()) line += " && ";
    line += step.program;
    for (const auto& a : step.args) line += " " + a;
  }
  return line;
}

}  // namespace

void deleteDevice() {
  if (auto config = parseConfigFile(); !config) {
    fmtPrintlnWithTime(config.error().message);
    return;
  }
  const auto rc = getRequestConfig(true);
  if (!rc) {
    fmtPrintlnWithTime("unable to get config: " + rc.error().message + ". try again.");
    return;
  }
  const HttpResponse r =
      httpRequest(settings().coreUrl + "server/" + escapePathSegment(rc->config.Uid) + "/uninstall",
                  "", "GET", rc->headers);
  fmtPrintlnWithTime(r.status == "200 OK"
                         ? "your server unregistered from Velmoria successfully"
                         : "could not connect to Velmoria to unregister your server");
}

void manualDiscoveryRequest() {
  auto rc = getRequestConfig(true);
  if (!rc) {
    fmtPrintlnWithTime("Unable to get config: " + rc.error().message);
    return;
  }
  if (rc->config.NodeUrl.empty()) {
    runtime().sendDataStall.store(kNodeCheckStall);
    refreshNodeUrl(rc->config);
    return;
  }
  runtime().sendDataStall.store(kSendDataDefaultStall);
  const HttpResponse r =
      httpRequest(rc->config.NodeUrl + "server/" + escapePathSegment(rc->config.Uid) + "/scan-ip",
                  "", "POST", rc->headers);
  if (r.status == "200 OK") {
    fmtPrintlnWithTime(
        "Discovery request is being processed by velmoria. You will receive an email in case new "
        "checks created for your server");
  } else {
    fmtPrintlnWithTime("Could not send the request to velmoria. HTTP status: " + r.status +
                       verboseResponse(r.body));
  }
}

const std::vector<UpdateRow>& packageManagerTable() {
  // zypper: refresh only the index (as apt update does); "zypper update" would upgrade every
  // package on the host. Non-interactive so no prompt can stall the agent.
  static const std::vector<UpdateRow> kTable = {
      {{{"yum", {"install", "-y", "corvanel"}}}},
      {{{"dnf", {"install", "-y", "corvanel"}}}},
      {{{"apt", {"update"}}, {"apt", {"install", "-y", "corvanel"}}}},
      {{{"zypper", {"--non-interactive", "refresh"}},
        {"zypper", {"--non-interactive", "install", "-y", "corvanel"}}}},
  };
  return kTable;
}

void updateWithCommand(const UpdateRow& row) {
  fmtPrintlnWithTime(commandLine(row) + " ...");
  ExecOptions opts;
  opts.timeout = kUpdateDeadline;
  for (const auto& step : row.steps) {
    if (auto out = executeCommand(step.program, step.args, opts); !out) {
      fmtPrintlnWithTime("failed to update corvanel: ", out.error().message);
      return;
    }
  }
}

void updateCorvanel() {
  const std::int64_t now = runtime().unixNow();
  if (now - runtime().lastUpdateAttempt.load() <= kUpdateLimitInSeconds) return;
  fmtPrintlnWithTime("trying to update corvanel...");
  runtime().lastUpdateAttempt.store(now);
  if (settings().operatingSystem != "linux") return;
  for (const auto& row : packageManagerTable()) {
    if (lookPath(row.steps.front().program)) updateWithCommand(row);
  }
}

}  // namespace corvanel
