// Unregistering the server, asking the node for an IP scan, and the self-update through the
// system's package manager.
#pragma once

#include <string>
#include <vector>

namespace corvanel {

// `deleteDevice`: removes the server from the account; the local configuration stays.
void deleteDevice();
// `manualDiscoveryRequest`: asks the node to scan the server's addresses.
void manualDiscoveryRequest();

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

// `updateCorvanel`: at most one attempt per updateLimitInSeconds; runs every row whose first
// program is found on the search path.
void updateCorvanel();
// `updateWithCommand`: prints the row's command line and runs its steps.
void updateWithCommand(const UpdateRow& row);

}  // namespace corvanel
