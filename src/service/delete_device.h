// Unregistering the server, asking the node for an IP scan, and the self-update through the
// system's package manager.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// `updateCorvanel`: at most one attempt per updateLimitInSeconds, now being the Unix time of
// this one; runs every row whose first program is found on the search path.
void updateCorvanel(std::int64_t now);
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
// The runner this host offers, in the order above.
UpdateRunner hostUpdateRunner();

// `updateWithCommand`: prints the row's command line and runs its steps with hostUpdateRunner
// (or runner), non-interactively (DEBIAN_FRONTEND=noninteractive) and under a 30-minute
// deadline. A step never inherits a descriptor of the agent (the pid-file lock included).
void updateWithCommand(const UpdateRow& row);
void updateWithCommand(const UpdateRow& row, UpdateRunner runner);

}  // namespace corvanel
