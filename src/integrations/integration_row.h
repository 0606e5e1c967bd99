// The row type every integration's folder fills: what the menus, the pass and the setup need to
// know of one integration. It sits below the folders; the table that lists the rows
// (registry.h) sits above them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "integrations/integration_files.h"
#include "stats/collection_context.h"

namespace corvanel {

// The document (payload.h, above the folders) a collector fills.
struct Data;

// An integration's config file as read: field name ("Uri", "Enabled") to value.
using IntegrationConfig = FieldMap;

// What a connection test reports: whether it passed and its line (what setup prints; for a
// failed quick test, why, which `status` shows).
struct TestOutcome {
  bool ok = false;
  std::string message;
  bool operator==(const TestOutcome&) const = default;
};

// When an integration counts as set up, from the values of its config file.
enum class Configured { Always, EnabledIsTrue, UriNotEmpty };

// How the pass decides that the software exists on this host.
enum class Presence {
  Always,
  CommandFound,    // any of `names` is an executable on the search path
  SoftwareListed,  // any of `names` is in the pass's installed-software list
  Probe,           // `probe` says so
};

struct IntegrationRow {
  // Its entry's name in "integrations_status".
  std::string_view statusName{};
  // Its number in the menus (1 to 16); 0 for a row the menus do not show.
  int menuNumber = 0;
  std::string_view menuLabel{};
  // The name in the line printed when this build has no setup for the row.
  std::string_view shortName{};
  std::string_view configFile{};
  Presence presence = Presence::Always;
  std::array<std::string_view, 3> names{};
  bool (*probe)(const CollectionContext&) = nullptr;
  Configured configured = Configured::Always;
  // The quick test; nullptr where this build has none yet (the test then counts as failed),
  // unless hasNoTest (configured is enough). It, the probe and the collector reach the host
  // (commands, files, clocks) only through the pass's context.
  TestOutcome (*quickTest)(const CollectionContext&, const IntegrationConfig&) = nullptr;
  bool hasNoTest = false;
  // Fills the integration's record; nullptr leaves it at its empty value.
  void (*collect)(const CollectionContext&, const IntegrationConfig&, Data&) = nullptr;
  // The setup dialogue of `integrate`: true when the integration was set up; nullptr where this
  // build has none yet.
  bool (*setup)() = nullptr;
  // What to add on the server side before setup: the "## On the server" section of the folder's
  // README.md, embedded at build time (integrations/server_hints.h); "" for a row the menus do
  // not show.
  std::string_view serverHint{};
};

// The row's quick test with config: passed when the row needs none, failed without a line when
// this build has none.
TestOutcome runQuickTest(const IntegrationRow& row, const CollectionContext& ctx,
                         const IntegrationConfig& config);

// Whether the row counts as set up with this config (its Configured rule).
bool integrationConfigured(const IntegrationRow& row, const IntegrationConfig& config);

// A config value by field name, "" when the file does not set it.
std::string configValue(const IntegrationConfig& config, const std::string& field);

// The common config reader: integrationsPath + "integrations/" + fileName. Fails with exactly
// "missing" when the file's status cannot be read (not set up), with "open <path>: <reason>" when
// it exists but cannot be opened, and with the close failure when closing fails.
[[nodiscard]] Result<IntegrationConfig> readIntegrationConfigFile(std::string_view fileName);

}  // namespace corvanel
