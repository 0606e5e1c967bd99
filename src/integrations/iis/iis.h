// IIS: a Linux host has none, so its record is always sent empty, but the service expects the
// probe and the quick test to run all the same (and a failed test to be logged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdIis = 1085;

inline constexpr std::string_view iisIntegrationConfigFile = "iis_integration.conf";

// The config file's one field.
struct IisConfig {
  std::string Enabled;
};

// The config, or "missing" (kind Missing) when the file is not there.
[[nodiscard]] Result<IisConfig> parseIisConfigFile();

// Asks powershell (through ctx's runner) whether the web-server feature is installed.
bool iisProbe(const CollectionContext& ctx);

// The IIS quick test: asks powershell for the web service's counters. On failure records the
// error text (type 1085), prints it in verbose mode and reports false.
bool testIisConnection(const CollectionContext& ctx);

// The 96 counter names the IIS test asks for, in order.
const std::vector<std::string_view>& iisCounterNames();

// Its row of the integration table (not in the menus).
extern const IntegrationRow kIisIntegration;

}  // namespace corvanel
