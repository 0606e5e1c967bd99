// The collection pass: every host collector, then the seventeen integrations (present,
// configured, reachable, collected), then the failures recorded since the previous pass.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "state/error.h"
#include "stats/types.h"

namespace corvanel {

// An integration's config file as read: field name ("Uri", "Enabled") to value.
using IntegrationConfig = std::map<std::string, std::string>;

// The common config reader: integrationsPath + "integrations/" + fileName. Fails with exactly
// "missing" when the file's status cannot be read (not set up), with "open <path>: <reason>" when
// it exists but cannot be opened, and with the close failure when closing fails.
[[nodiscard]] Result<IntegrationConfig> readIntegrationConfigFile(std::string_view fileName);

// What the pass asks of the host, replaceable in tests.
struct CollectionHooks {
  // Whether an executable of that name is on the command search path.
  std::function<bool(std::string_view name)> commandFound;
  // executeCommand (the IIS probe and test).
  std::function<Result<std::string>(std::string_view program, const std::vector<std::string>& args)>
      runCommand;
};
CollectionHooks& collectionHooks();
// Puts the real look-up and runner back.
void resetCollectionHooks();

// The IIS quick test: asks powershell for the web service's counters. On failure records the
// error text (type 1085), prints it in verbose mode and reports false.
bool testIisConnection();

// The 96 counter names the IIS test asks for, in order.
const std::vector<std::string_view>& iisCounterNames();

// One collection pass. Never fails; the failures of this pass and of anything else since the
// previous pass travel in the result's Log.
Data getData();

// The integration part of the pass (steps from "exists" to the status entry) on an existing
// Data whose Softwares is already filled; getData calls it. Separate so tests can give a list.
void collectIntegrations(Data& data);

}  // namespace corvanel
