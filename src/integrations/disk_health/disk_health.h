// The Disk Health collector: the S.M.A.R.T. state of the physical disks that `lsblk` lists,
// through three `smartctl` queries per disk (attributes, health, identity), and per RAID member
// for disks behind a MegaRAID controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "integrations/disk_health/record.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdDiskHealth = 1095;

inline constexpr std::string_view diskHealthIntegrationConfigFile = "disk_health_integration.conf";
inline constexpr IntegrationFile kDiskHealthConfigFile{diskHealthIntegrationConfigFile,
                                                       kEnabledKeys};

// The config file's one field: the integration has no settings.
struct DiskHealthConfig {
  std::string Enabled;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<DiskHealthConfig> parseDiskHealthConfigFile();

enum class DiskKind { Ata, Nvme, Unknown };

// From the attribute query's output: ATA when it names an attribute column, NVMe when it has a
// temperature in a SMART data section, otherwise unknown.
DiskKind diskKind(std::string_view attributes);

// The attribute table's raw values into the record's members (ATA names, exact case).
void readAtaAttributes(std::string_view attributes, SingleDiskHealth& disk);
// "Label: value" lines into the record's members (NVMe labels, lower-cased).
void readNvmeAttributes(std::string_view attributes, SingleDiskHealth& disk);

// The value after the first ":" on the first line containing label, trimmed; "" when none.
std::string getFieldFromSmartctlOutput(std::string_view output, std::string_view label);

// "/dev/<name>" for every listing line whose type contains "disk", in order.
std::vector<std::string> disksFromListing(std::string_view listing);
// The "megaraid,N" device types of a `smartctl --scan` output, in order.
std::vector<std::string> megaraidMembers(std::string_view scan);

// Whether a query that failed so still gave usable output: exits 2, 4, 20-29, 40-49 and
// 200-255 (the text "exit status N" holds "exit status 4" or "exit status 2").
bool toleratedExit(const Error& failure);
// Whether smartctl's exit code says "disk failing" (bit 3 of its status mask).
bool failingDiskExit(const Error& failure);

// The collector: lsblk and smartctl found and run through ctx (the config is otherwise unused).
DiskHealth getDiskHealthStatistics(const CollectionContext& ctx, const DiskHealthConfig& config);

// full: a whole collection, (true, "disk health test successful") unless it was skipped.
// quick: only that `lsblk` and `smartctl` are found (a missing one is printed on every pass).
TestOutcome testDiskHealthConnection(const CollectionContext& ctx, const DiskHealthConfig& config,
                                     bool full);

}  // namespace corvanel
