// Unregistering the server, asking the node for an IP scan, and the self-update through the
// system's package manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"

namespace corvanel {

// `deleteDevice`: removes the server from the account; the local configuration stays. True when
// the core confirmed it.
bool deleteDevice();
// `manualDiscoveryRequest`: asks the node to scan the server's addresses. True when the node
// took the request.
bool manualDiscoveryRequest();

// One package-manager step: the program and its arguments.
struct UpdateStep {
  std::string program;
  std::vector<std::string> args;
};
// One row of the package-manager table: its steps run in order while they succeed.
struct UpdateRow {
  std::vector<UpdateStep> steps;
};
const std::vector<UpdateRow>& packageManagerTable();

// How the self-update finds and runs its programs: the host's search path and child processes
// in the agent (hostUpdateCommands), a canned pair in tests.
struct UpdateCommands {
  // lookPath: the program a name stands for, nullopt when none.
  std::function<std::optional<std::string>(std::string_view name)> findCommand;
  // executeCommand: the program's standard output, or why it failed.
  std::function<Result<std::string>(std::string_view program, const std::vector<std::string>& args,
                                    const ExecOptions& options)>
      runCommand;
};
UpdateCommands hostUpdateCommands();

// `updateCorvanel`: at most one attempt per updateLimitInSeconds, now being the Unix time of
// this one; runs every row whose first program commands find.
void updateCorvanel(std::int64_t now, const UpdateCommands& commands);
// How package-manager steps are started. The package's maintainer scripts restart the agent's
// service, and whatever runs inside the service goes down with it: the step must run outside.
enum class UpdateRunner {
  // `systemd-run --wait` in a transient unit of its own (only while systemd is the init system).
  kSystemdRun,
  // `setsid --wait timeout`: its own session and process group, deadline inside.
  kOwnSession,
  // Neither tool found: the step runs as any command does (own process group, deadline).
  kDirect,
};
// The runner this host offers, in the order above, its tools found by commands.
UpdateRunner hostUpdateRunner(const UpdateCommands& commands);

// `updateWithCommand`: prints the row's command line and runs its steps through commands with
// hostUpdateRunner (or runner; the host's commands when none are given), non-interactively
// (DEBIAN_FRONTEND=noninteractive) and under a 30-minute deadline. A step never inherits a
// descriptor of the agent (the pid-file lock included).
void updateWithCommand(const UpdateRow& row, const UpdateCommands& commands);
void updateWithCommand(const UpdateRow& row, UpdateRunner runner);
void updateWithCommand(const UpdateRow& row, UpdateRunner runner, const UpdateCommands& commands);

}  // namespace corvanel
