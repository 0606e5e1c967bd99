#include "service/delete_device.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/console.h"
#include "base/exec.h"
#include "base/http.h"
#include "base/numbers.h"
#include "base/runtime.h"
#include "base/settings.h"
#include "base/url.h"
#include "service/get_node.h"
#include "service/self_update.h"
#include "state/local_storage.h"

namespace corvanel {
namespace {

// Package managers may take long, but never forever. The deadline is enforced where the step
// runs (the transient unit, `timeout`); the wait for it allows a little more so the step's own
// deadline reports first.
constexpr std::chrono::minutes kUpdateDeadline{30};
constexpr std::chrono::minutes kUpdateWait{31};
// Debian's tools ask nothing in this mode (the other managers get their own switch in the table).
constexpr char kFrontendVariable[] = "DEBIAN_FRONTEND";
constexpr char kFrontendValue[] = "noninteractive";
// Present only while systemd is the init system.
constexpr char kSystemdRuntimeDir[] = "/run/systemd/system";

// The program and arguments that run step with runner. The package manager is named by the
// absolute path our own look-up found, so no wrapper searches PATH again (and never through
// a relative entry).
std::pair<std::string, std::vector<std::string>> launchCommand(const UpdateStep& step,
                                                               const std::string& program,
                                                               UpdateRunner runner) {
  const std::string seconds = std::to_string(std::chrono::seconds(kUpdateDeadline).count());
  std::vector<std::string> args;
  switch (runner) {
    case UpdateRunner::kSystemdRun:
      // One unit name: a second update while one still runs is refused instead of racing it.
      args = {"--quiet",
              "--wait",
              "--collect",
              "--unit=corvanel-update",
              "--property=RuntimeMaxSec=" + seconds,
              std::string("--setenv=") + kFrontendVariable + "=" + kFrontendValue,
              "--",
              program};
      args.insert(args.end(), step.args.begin(), step.args.end());
      return {"systemd-run", args};
    case UpdateRunner::kOwnSession:
      args = {"--wait", "timeout", seconds, program};
      args.insert(args.end(), step.args.begin(), step.args.end());
      return {"setsid", args};
    case UpdateRunner::kDirect:
      break;
  }
  return {program, step.args};
}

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

bool deleteDevice() {
  if (auto config = parseConfigFile(); !config) {
    fmtPrintlnWithTime(config.error().message);
    return false;
  }
  const auto rc = getRequestConfig(true);
  if (!rc) {
    fmtPrintlnWithTime("unable to get config: " + rc.error().message + ". try again.");
    return false;
  }
  const HttpResponse r =
      httpRequest(settings().coreUrl + "server/" + escapePathSegment(rc->config.Uid) + "/uninstall",
                  "", "GET", rc->headers);
  const bool removed = r.status == "200 OK";
  fmtPrintlnWithTime(removed ? "your server unregistered from Velmoria successfully"
                             : "could not connect to Velmoria to unregister your server");
  return removed;
}

bool manualDiscoveryRequest() {
  auto rc = getRequestConfig(true);
  if (!rc) {
    fmtPrintlnWithTime("Unable to get config: " + rc.error().message);
    return false;
  }
  if (rc->config.NodeUrl.empty()) {
    runtime().sendDataStall.store(kNodeCheckStall);
    // No request was sent: the look-up only prepares a later one.
    refreshNodeUrl(rc->config);
    return false;
  }
  runtime().sendDataStall.store(kSendDataDefaultStall);
  const HttpResponse r =
      httpRequest(rc->config.NodeUrl + "server/" + escapePathSegment(rc->config.Uid) + "/scan-ip",
                  "", "POST", rc->headers);
  if (r.status == "200 OK") {
    fmtPrintlnWithTime(
        "Discovery request is being processed by velmoria. You will receive an email in case new "
        "checks created for your server");
    return true;
  }
  fmtPrintlnWithTime("Could not send the request to velmoria. HTTP status: " + r.status +
                     verboseResponse(r.body));
  return false;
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

UpdateCommands hostUpdateCommands() {
  return {[](std::string_view name) { return lookPath(name); },
          [](std::string_view program, const std::vector<std::string>& args,
             const ExecOptions& options) { return executeCommand(program, args, options); }};
}

UpdateRunner hostUpdateRunner(const UpdateCommands& commands) {
  std::error_code ec;
  if (commands.findCommand("systemd-run") &&
      std::filesystem::is_directory(kSystemdRuntimeDir, ec)) {
    return UpdateRunner::kSystemdRun;
  }
  if (commands.findCommand("setsid") && commands.findCommand("timeout")) {
    return UpdateRunner::kOwnSession;
  }
  return UpdateRunner::kDirect;
}

void updateWithCommand(const UpdateRow& row, const UpdateCommands& commands) {
  updateWithCommand(row, hostUpdateRunner(commands), commands);
}

void updateWithCommand(const UpdateRow& row, UpdateRunner runner) {
  updateWithCommand(row, runner, hostUpdateCommands());
}

void updateWithCommand(const UpdateRow& row, UpdateRunner runner, const UpdateCommands& commands) {
  fmtPrintlnWithTime(commandLine(row) + " ...");
  ExecOptions opts;
  opts.timeout = runner == UpdateRunner::kDirect ? kUpdateDeadline : kUpdateWait;
  opts.extraEnv = {{kFrontendVariable, kFrontendValue}};
  // The line names the table's commands; on Debian under systemd they run guarded.
  const UpdateRow run = guardedRow(row, runner);
  for (const auto& step : run.steps) {
    const auto program = commands.findCommand(step.program);
    if (!program) {
      fmtPrintlnWithTime("failed to update corvanel: ", "exec: not started");
      return;
    }
    const auto [launcher, args] = launchCommand(step, *program, runner);
    if (auto out = commands.runCommand(launcher, args, opts); !out) {
      fmtPrintlnWithTime("failed to update corvanel: ", out.error().message);
      return;
    }
  }
}

void updateCorvanel(std::int64_t now, const UpdateCommands& commands) {
  // The last attempt of any process (a `test` run, an agent before a restart) counts, not only
  // this one's. A stored time later than now is no attempt: a clock once set wrong must not
  // hold back every update until that date.
  std::int64_t last = runtime().lastUpdateAttempt.load();
  if (auto stored = getItemFromLocalStorage(kLastUpdateAttemptItem)) {
    if (const auto at = parseI64(*stored); at && *at <= now) last = std::max(last, *at);
  }
  if (now - last <= kUpdateLimitInSeconds) return;
  // An upgrade that was undone (its version never posted) is not tried again for a day.
  if (const auto failed = lastUpgradeFailure();
      failed && failed->at <= now && now - failed->at <= kUpdateLimitInSeconds) {
    return;
  }
  // The operator's switch: one line a day says the request was not followed.
  if (selfUpdateTurnedOff()) {
    runtime().lastUpdateAttempt.store(now);
    fmtPrintlnWithTime(
        "the service asked for an update; self-update is turned off on this "
        "server (" +
        noSelfUpdatePath() + "), nothing run");
    return;
  }
  fmtPrintlnWithTime("trying to update corvanel...");
  runtime().lastUpdateAttempt.store(now);
  if (auto st = setItemInLocalStorage(kLastUpdateAttemptItem, std::to_string(now)); !st) {
    fmtPrintlnWithTimeVerbose("could not record the update attempt: " + st.error().message);
  }
  if (settings().operatingSystem != "linux") return;
  for (const auto& row : packageManagerTable()) {
    if (commands.findCommand(row.steps.front().program)) updateWithCommand(row, commands);
  }
}

}  // namespace corvanel
