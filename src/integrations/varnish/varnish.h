// The Varnish integration: `varnishstat -1` run once per pass, 24 of its cumulative counters
// turned into per-second rates against the previous pass's raw values in the storage file, the
// cache hit rate from two of them, and the CPU and memory of the varnishd processes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/varnish/record.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdVarnish = 1090;

inline constexpr std::string_view varnishIntegrationConfigFile = "varnish_integration.conf";
inline constexpr std::string_view varnishIntegrationStorageFile = "varnish_integration";
inline constexpr IntegrationFile kVarnishConfigFile{varnishIntegrationConfigFile, kEnabledKeys};

// last_update_timestamp, then the storage key of every counter of the record, in its order.
extern const std::array<std::string_view, Varnish::kCount + 1> kVarnishStorageKeys;
inline constexpr IntegrationFile kVarnishStorageFile{varnishIntegrationStorageFile,
                                                     kVarnishStorageKeys};

// The storage record: the time of the previous pass (Unix seconds, "" right after setup) and the
// raw counter values it read, in the order of Varnish::kFields.
struct VarnishStorage {
  std::string LastUpdateTimestamp;
  std::array<std::string, Varnish::kCount> Fields{};
};

// The config file's one field: the integration has no settings.
struct VarnishConfig {
  std::string Enabled;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<VarnishConfig> parseVarnishConfigFile();
[[nodiscard]] Status updateVarnishConfigFile(const VarnishConfig& config);
FieldValues varnishConfigValues(const VarnishConfig& config);
// Recreates an absent file with the initial values and then fails with "missing".
[[nodiscard]] Result<VarnishStorage> parseVarnishStorageFile();
[[nodiscard]] Status updateVarnishStorageFile(const VarnishStorage& storage);
// An empty time and "0" in every counter.
VarnishStorage initialVarnishStorage();

// "varnishstat" when ctx finds it on the search path, else "".
std::string getVarnishStatCli(const CollectionContext& ctx);

// The counter lines of `varnishstat -1` output, in order: (field name, value). A line's blanks
// are collapsed and its commas dropped; a line of two or more words is a counter line, named by
// its first word with "." as "_" under the config key rule (MAIN.sess_conn -> MainSessConn).
std::vector<std::pair<std::string, std::string>> parseVarnishCounterLines(std::string_view output);

// Quick (full false): varnishstat -1 runs (through ctx). Full: its output also has
// MAIN.sess_conn. Failure message: "could not get varnish stats using varnishstat command". The
// config is not used.
TestOutcome testVarnishConnection(const CollectionContext& ctx, const VarnishConfig& config,
                                  bool full);

// The counter steps of one pass over varnishstat's output and the stored baseline: the new
// baseline written to the storage file, rates over now minus the stored time, the hit rate; Cpu
// and Memory "0". A skipped record when the baseline is unusable (reported here).
Varnish processVarnishStats(VarnishStorage stored, std::string_view output, std::int64_t now);

// One pass: varnishstat (through ctx's runner), processVarnishStats, then the varnishd processes'
// CPU and memory. The config is not used.
Varnish getVarnishStatistics(const CollectionContext& ctx, const VarnishConfig& config);

}  // namespace corvanel
