// Disk health: `lsblk` for the disks, then per disk `smartctl -A`, `-H` and `-i` one after another
// (each under the runner's deadline, so a dying disk cannot stall the pass), with the
// MegaRAID members tried when a disk's plain query gives nothing usable.
#include "integrations/disk_health/disk_health.h"

#include <algorithm>
#include <array>

#include "base/console.h"
#include "base/exec.h"
#include "base/send_data_log.h"
#include "base/text_lines.h"
#include "base/unicode.h"
#include "integrations/integration_files.h"

namespace corvanel {
namespace {

// One translation: the tool's spelling in from, and in member the key handed to
// SingleDiskHealth::field. Several spellings may share a member.
struct Name {
  std::string_view from;
  std::string_view member;
};

// ATA attribute names and the member that receives the raw value.
constexpr std::array kAtaNames = std::to_array<Name>({
    {"Power_On_Hours", "power_on_hours"},
    {"Power-on_hours_count", "power_on_hours"},
    {"Power-on_hours_/_media_wearout_indicator", "power_on_hours"},
    {"Power_Cycle_Count", "power_cycle_count"},
    {"Power_cycle_count", "power_cycle_count"},
    {"Raw_Read_Error_Rate", "raw_read_error_rate"},
    {"Raw_read_error_rate", "raw_read_error_rate"},
    {"Spin_Up_Time", "spin_up_time"},
    {"Spinup_time", "spin_up_time"},
    {"Start_Stop_Count", "start_stop_count"},
    {"Start_Stop_count", "start_stop_count"},
    {"Reallocated_Sector_Ct", "reallocated_sector_count"},
    {"Reallocated_sector_count", "reallocated_sector_count"},
    {"Seek_Error_Rate", "seek_error_rate"},
    {"Seek_error_rate", "seek_error_rate"},
    {"Spin_Retry_Count", "spin_retry_count"},
    {"Spinup_retry_count", "spin_retry_count"},
    {"Calibration_Retry_Count", "calibration_retry_count"},
    {"Calibration_retry_count", "calibration_retry_count"},
    {"Runtime_Bad_Block", "runtime_bad_block"},
    {"SATA_downshift_error_count_/_Runtime_bad_block", "runtime_bad_block"},
    {"Power-Off_Retract_Count", "power_off_retract_count"},
    {"Load_Cycle_Count", "load_cycle_count"},
    {"Temperature_Celsius", "temperature_celsius"},
    {"Temperature", "temperature_celsius"},
    {"HDD_temperature", "temperature_celsius"},
    {"Reallocated_Event_Count", "reallocated_event_count"},
    {"Current_Pending_Sector", "current_pending_sector"},
    {"Current_pending_sector_count", "current_pending_sector"},
    {"Offline_Uncorrectable", "offline_uncorrectable"},
    {"UDMA_CRC_Error_Count", "udmacrc_error_count"},
    {"Multi_Zone_Error_Rate", "multi_zone_error_rate"},
    {"Throughput_performance", "throughput_performance"},
    {"Read_channel_margin", "read_channel_margin"},
    {"Seek_timer_performance", "seek_timer_performance"},
    {"Soft_read_error_rate", "sof_read_error_rate"},
    {"Current_helium_level", "current_helium_level"},
    {"Available_reserved_space", "available_reserved_space"},
    {"Program_fail_count", "program_fail_count"},
    {"Erase_fail_count", "erase_fail_count"},
    {"Wear_leveling_count", "wear_leveling_count"},
    {"Unexpected_power_loss_count", "unexpected_power_loss_count"},
    {"Power_loss_protection_failure", "power_loss_protection_failure"},
    {"Wear_range_delta", "wear_range_delta"},
    {"Used_reserved_block_count", "used_reserved_block_count"},
    {"Unused_reserved_block_count", "unused_reserved_block_count"},
    {"Program_fail_count_total_/_non-4K_aligned_access_count", "program_fail_count_total"},
    {"End-to-End_error", "end_to_end_error"},
    {"Head_stability", "head_stability"},
    {"Induced_Op-vibration_detection", "induced_op_vibration_detection"},
    {"Reported_uncorrectable_errors", "reported_uncorrectable_errors"},
    {"Command_timeout", "command_timeout"},
    {"High_fly_writes", "high_fly_writes"},
    {"Airflow_Temperature_Celsius", "airflow_temperature_celsius"},
    {"Hardware_ECC_recovered", "hardware_ecc_recovered"},
    {"Reallocation_count", "reallocation_count"},
    {"UDMA_CRC_error_rate", "udma_crc_error_rate"},
    {"Write_error_rate", "write_error_rate"},
    {"Data_Address_Mark_errors", "data_address_mark_errors"},
    {"Run_out_cancel", "run_out_cancel"},
    {"Soft_ECC_correction", "soft_ecc_correction"},
    {"Flying_height", "flying_height"},
    {"Spin_high_current", "spin_high_current"},
    {"Spin_buzz", "spin_buzz"},
    {"Offline_seek_performance", "offline_seek_performance"},
    {"Vibration_during_write", "vibration_during_write"},
    {"Shock_during_write", "shock_during_write"},
    {"Disk_shift", "disk_shift"},
    {"G-sense_error_rate", "gsense_error_rate"},
    {"Loaded_hours", "loaded_hours"},
    {"Load/unload_retry_count", "load_unload_retry_count"},
    {"Load_friction", "load_friction"},
    {"Load/Unload_cycle_count", "load_unload_cycle_count"},
    {"Load-in_time", "loadin_time"},
    {"Torque_amplification_count", "torque_amplification_count"},
    {"Power-off_retract_count", "poweroff_retract_count"},
    {"GMR_head_amplitude", "gmr_head_amplitude"},
    {"Endurance_remaining_/_available_reserved_space", "endurance_remaining"},
    {"Average_erase_count_/_maximum_erase_count", "average_or_max_erase_count"},
    {"Good_block_count_/_System_free_block_count", "good_or_free_block_count"},
    {"Head_flying_hours", "head_flying_hours"},
    {"Total_LBAs_written", "total_lbas_written"},
    {"Total_LBAs_read", "total_lbas_read"},
    {"Total_LBAs_written_expanded", "total_lbas_written_expanded"},
    {"Total_LBAs_read_expanded", "total_lbas_read_expanded"},
    {"NAND_writes_1GiB", "nand_writes_one_gib"},
    {"Read_error_retry_rate", "read_error_retry_rate"},
    {"Minimum_spares_remaining", "minimum_spares_remaining"},
    {"Newly_added_bad_flash_block", "newly_added_bad_flash_block"},
    {"Free_fall_protection", "free_fall_protection"},
    {"Offline_scan_uncorrectable_count", "offline_scan_uncorrectable_count"},
    {"Thermal_asperity_rate_(TAR)", "tar"},
});

// NVMe labels (lower-cased). The tool prints "Warning  Comp. Temperature Time" with two blanks,
// so that member stays empty with its usual output.
constexpr std::array kNvmeLabels = std::to_array<Name>({
    {"critical warning", "critical_warning"},
    {"temperature", "temperature_celsius"},
    {"available spare", "available_spare"},
    {"available spare threshold", "available_spare_threshold"},
    {"percentage used", "percentage_used"},
    {"data units read", "data_units_read"},
    {"data units written", "data_units_written"},
    {"host read commands", "host_read_commands"},
    {"host write commands", "host_write_commands"},
    {"controller busy time", "controller_busy_time"},
    {"power cycles", "power_cycle_count"},
    {"power on hours", "power_on_hours"},
    {"unsafe shutdowns", "unsafe_shutdowns"},
    {"media and data integrity errors", "media_and_data_integrity_errors"},
    {"error information log entries", "error_information_log_entries"},
    {"warning comp. temperature time", "warning_comp_temperature_time"},
    {"critical comp. temperature time", "critical_comp_temperature_time"},
    {"temperature sensor 1", "temperature_sensor_1"},
    {"temperature sensor 2", "temperature_sensor_2"},
});

constexpr std::string_view kLsblkMissing =
    "lsblk not detected on this server. ensure you have lsblk and smartctl installed";
constexpr std::string_view kSmartctlMissing =
    "smartctl not detected on this server. ensure you have lsblk and smartctl installed";

// Changes ASCII letters only and ignores the locale, so header matching behaves the same on every
// host.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A key for which field gives null is ignored without a report, so each member name in the two
// tables has to match a key of the record exactly.
void setMember(SingleDiskHealth& disk, std::string_view key, std::string_view value) {
  if (std::string* f = disk.field(key)) *f = std::string(value);
}

// Takes the text twice: the pieces go to the verbose console output, the finished message to the
// send data log under the disk health type id.
template <typename... Pieces>
void report(const std::string& message, const Pieces&... pieces) {
  fmtPrintlnWithTimeVerbose(pieces...);
  appendSendDataLog({kTypeIdDiskHealth, message});
}

// Says whether a query may end with a non-zero exit and still have its output used.
enum class Tolerance { None, Tolerated };

// Either failure is set and output is empty, or output is what the tool printed. Callers test
// failure first; toleratedExit and failing can be true only when failure is not set.
struct QueryOutcome {
  std::string output;
  std::optional<Error> failure;  // set when the query counts as failed
  bool toleratedExit = false;    // ended non-zero but its output is used
  bool failing = false;          // the tool says the disk is failing
};

// One smartctl query. Its exit status is a bit mask: some non-zero exits still come with the
// output the caller uses, so that output is kept.
QueryOutcome runSmartctl(const CollectionContext& ctx, const std::vector<std::string>& args,
                         Tolerance tolerance) {
  // The options hold a pointer to this string, so it has to outlive the run call.
  std::string printed;
  ExecOptions opts;
  opts.outputOnExitFailure = &printed;
  auto out = ctx.run("smartctl", args, opts);
  if (out) return {std::move(*out), std::nullopt, false, false};
  QueryOutcome q;
  // Worked out before toleratedExit because it widens it: status 8 begins with neither 4 nor 2,
  // yet its output is kept since the failing bit is set. Under Tolerance::None both flags stay
  // false and every error counts as a failure.
  q.failing = tolerance == Tolerance::Tolerated && failingDiskExit(out.error());
  q.toleratedExit = tolerance == Tolerance::Tolerated && (toleratedExit(out.error()) || q.failing);
  if (!q.toleratedExit) {
    q.failure = out.error();
    return q;
  }
  // The result of the run holds only the error here; the text comes from the buffer registered in
  // the options.
  q.output = std::move(printed);
  return q;
}

// Each element is one argument of its own. For "-A", "/dev/sda" and member "megaraid,0" the result
// is -A -d megaraid,0 /dev/sda; without a member it is -A /dev/sda.
std::vector<std::string> queryArgs(std::string_view flag, const std::string& disk,
                                   const std::optional<std::string>& member) {
  if (member) return {std::string(flag), "-d", *member, disk};
  return {std::string(flag), disk};
}

// What a failed query reports: printed pieces and the logged message differ in their blanks.
void reportQueryFailure(std::string_view flag, const std::string& disk,
                        const std::optional<std::string>& member, const Error& error) {
  const std::string f(flag);
  if (member) {
    report("error running smartctl " + f + " -d command for disk " + *member + " " + disk +
               " behind hardware RAID: " + error.message,
           "error running smartctl " + f + " -d command for disk", *member, disk,
           "behind hardware RAID:", error.message);
  } else {
    report("error running smartctl " + f + " command for disk " + disk + ": " + error.message,
           "error running smartctl " + f + " command for disk", disk, ":", error.message);
  }
}

// The smallest record, holding just the device path. Besides being the start of a full record, it
// keeps a disk in the payload when its first query fails.
SingleDiskHealth onlyDisk(const std::string& disk) {
  SingleDiskHealth r;
  setMember(r, "disk", disk);
  return r;
}

// Shared by reference across all disks and RAID members of one collection, so records add up in
// query order and a failure seen on one disk marks the whole result.
struct Pass {
  std::vector<SingleDiskHealth> records;
  // Whether any disk reported a failure: the overall health is then "0", otherwise "1".
  bool overallFailed = false;
};

// Declared ahead because this and diskPipeline call each other. The recursion ends after one
// level: raidPass always passes a member, and with a member diskPipeline never comes back here.
void raidPass(const CollectionContext& ctx, const std::string& disk, Pass& pass);

// Runs the attribute, health and identity queries in that order, each adding to the same record.
// When a later query fails, the record is stored with what the earlier ones found. A call adds
// exactly one record, except when it hands over to raidPass, which may add several or none.
void diskPipeline(const CollectionContext& ctx, const std::string& disk,
                  const std::optional<std::string>& member, Pass& pass) {
  // Behind a RAID controller no exit of the attribute query is tolerated.
  const QueryOutcome attributes = runSmartctl(ctx, queryArgs("-A", disk, member),
                                              member ? Tolerance::None : Tolerance::Tolerated);
  // A failed query ends here and does not lead to the RAID scan; that is tried only when the query
  // was usable but its output has an unknown format.
  if (attributes.failure) {
    reportQueryFailure("-A", disk, member, *attributes.failure);
    pass.records.push_back(onlyDisk(disk));
    return;
  }
  SingleDiskHealth record = onlyDisk(disk);
  const DiskKind kind = diskKind(attributes.output);
  switch (kind) {
    case DiskKind::Ata:
      readAtaAttributes(attributes.output, record);
      break;
    case DiskKind::Nvme:
      readNvmeAttributes(attributes.output, record);
      break;
    case DiskKind::Unknown:
      // With a member the scan has already been done, so the record is kept with only its path.
      // Without one, this record is dropped and the members' records take its place.
      if (member) {
        pass.records.push_back(std::move(record));
      } else {
        raidPass(ctx, disk, pass);
      }
      return;
  }

  // Unlike the attribute query, this one tolerates the special exits for RAID members too, because
  // the exit status is itself part of the verdict.
  const QueryOutcome health = runSmartctl(ctx, queryArgs("-H", disk, member), Tolerance::Tolerated);
  if (health.failure) {
    reportQueryFailure("-H", disk, member, *health.failure);
    pass.records.push_back(std::move(record));
    return;
  }
  // A view, not a string: assigning short literals to a std::string here trips a false
  // -Wrestrict warning of g++ 12 at -O3.
  std::string_view verdict;
  // The steps run from weakest to strongest evidence, each overwriting verdict: the exit status,
  // then the printed word, then the failing bit. Status 8 with "PASSED" goes "0", "1", "0".
  // overallFailed is only ever set, never cleared, so a later "1" leaves it standing. A zero exit
  // with neither word leaves the verdict empty.
  if (health.toleratedExit) {
    pass.overallFailed = true;
    verdict = "0";
  }
  if (health.output.find("PASSED") != std::string::npos) {
    verdict = "1";
  } else if (health.output.find("FAILED") != std::string::npos) {
    pass.overallFailed = true;
    verdict = "0";
  }
  // The tool's own "disk failing" status outweighs whatever the text says.
  if (health.failing) verdict = "0";
  setMember(record, "health", verdict);

  // No non-zero exit is accepted here, but a failure costs only serial and model; attributes and
  // verdict are already in the record.
  const QueryOutcome identity = runSmartctl(ctx, queryArgs("-i", disk, member), Tolerance::None);
  if (identity.failure) {
    reportQueryFailure("-i", disk, member, *identity.failure);
    pass.records.push_back(std::move(record));
    return;
  }
  // A label that is not in the output gives an empty string, so serial and model may be empty
  // without any report.
  setMember(record, "serial", getFieldFromSmartctlOutput(identity.output, "Serial Number:"));
  setMember(record, "model",
            getFieldFromSmartctlOutput(identity.output,
                                       kind == DiskKind::Ata ? "Device Model:" : "Model Number:"));
  pass.records.push_back(std::move(record));
}

// Asks the tool for its device list and runs the pipeline once per MegaRAID member, always through
// this disk's path. The resulting records therefore share the same disk value, and the member name
// is not stored in them. A scan without such members adds nothing.
void raidPass(const CollectionContext& ctx, const std::string& disk, Pass& pass) {
  auto scan = ctx.run("smartctl", {"--scan"});
  if (!scan) {
    report("error running smartctl --scan command: " + scan.error().message,
           "error running smartctl --scan command:", scan.error().message);
    pass.records.push_back(onlyDisk(disk));
    return;
  }
  for (const std::string& member : megaraidMembers(*scan)) diskPipeline(ctx, disk, member, pass);
}

}  // namespace

// Passes a read error on unchanged; otherwise the enabled value is the whole configuration.
Result<DiskHealthConfig> parseDiskHealthConfigFile() {
  auto enabled = readEnabledConfig(diskHealthIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return DiskHealthConfig{std::move(*enabled)};
}

// The search is case-sensitive and the ATA test has to come first: an ATA table can also contain
// "Temperature" (as in Temperature_Celsius) and a "SECTION" heading, and would otherwise be taken
// for NVMe. Empty output is Unknown.
DiskKind diskKind(std::string_view attributes) {
  const auto has = [&](std::string_view s) { return attributes.find(s) != std::string_view::npos; };
  if (has("ATTRIBUTE") || has("ATTRIBUTE_NAME") || has("Attribute")) return DiskKind::Ata;
  if (has("Temperature") && has("SECTION")) return DiskKind::Nvme;
  return DiskKind::Unknown;
}

// Finds the columns from the table header, then copies the raw value of each known attribute.
// Attributes missing from the name table are passed over, and members without a matching row keep
// their value.
void readAtaAttributes(std::string_view attributes, SingleDiskHealth& disk) {
  const auto lines = splitLines(attributes);
  // Column 1 is the fallback when no name heading is recognised. For the raw column, 0 means not
  // found, which works because the raw value is never the first column. The header "ID#
  // ATTRIBUTE_NAME FLAG VALUE WORST THRESH TYPE UPDATED WHEN_FAILED RAW_VALUE" gives 1 and 9.
  std::size_t nameColumn = 1;
  std::size_t rawColumn = 0;
  for (const std::string_view line : lines) {
    const auto f = splitFields(line);
    for (std::size_t i = 0; i < f.size(); ++i) {
      const std::string u = upper(f[i]);
      if (u == "ATTRIBUTE" || u == "ATTRIBUTE_NAME") nameColumn = i;
      if (u == "RAW_VALUE") rawColumn = i;
    }
    // Stops at the first line with a raw value heading, so later rows cannot move the columns.
    if (rawColumn != 0) break;
  }
  if (rawColumn == 0) return;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    const auto f = splitFields(lines[n]);
    // Headings, blank lines and cut-off rows have too few fields; without this test the indexing
    // below would run past the end.
    if (f.size() <= rawColumn || f.size() <= nameColumn) continue;
    for (const Name& name : kAtaNames) {
      // Takes a single field, so a raw value of "36 (Min/Max 20/45)" is stored as "36". When two
      // rows map to the same member, the later row wins.
      if (name.from == f[nameColumn]) setMember(disk, name.member, f[rawColumn]);
    }
  }
}

// Reads "label: value" lines. Lines without a colon or with an unknown label are ignored, so
// headings need no special handling.
void readNvmeAttributes(std::string_view attributes, SingleDiskHealth& disk) {
  for (const std::string_view line : splitLines(attributes)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    // The value ends at a second colon, if there is one; anything after it is dropped.
    rest = rest.substr(0, rest.find(':'));
    // The table holds lower-case labels and is compared for equality, so inner blanks have to
    // match as well.
    const std::string label = lower(trimSpace(line.substr(0, colon)));
    // Blanks go first, so that a percent sign is really the outermost character: " 100%" becomes
    // "100".
    std::string_view trimmed = trimSpace(rest);
    while (!trimmed.empty() && trimmed.front() == '%') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '%') trimmed.remove_suffix(1);
    std::string value(trimmed);
    // Each round shortens the value by the seven letters of the word, so the loop ends. Searching
    // resumes at the same position because the following text has moved up to it.
    for (auto at = value.find("Celsius"); at != std::string::npos; at = value.find("Celsius", at)) {
      value.erase(at, 7);
    }
    for (const Name& name : kNvmeLabels) {
      // The second trim removes the blank left in front of the erased unit: "38 Celsius" becomes
      // "38 " and then "38".
      if (name.from == label) setMember(disk, name.member, trimSpace(value));
    }
  }
}

// Uses the first line that contains the label anywhere and gives the text between its first and
// second colon: "Serial Number:    ABC123" gives "ABC123". The search ends at that line even when
// its value is empty.
std::string getFieldFromSmartctlOutput(std::string_view output, std::string_view label) {
  for (const std::string_view line : splitLines(output)) {
    if (line.find(label) == std::string_view::npos) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return "";
    std::string_view rest = line.substr(colon + 1);
    return std::string(trimSpace(rest.substr(0, rest.find(':'))));
  }
  return "";
}

// Keeps the rows whose type contains "disk": "sda disk" gives "/dev/sda", while "sda1 part" is
// left out. The heading "NAME TYPE" needs no skipping, as it fails the same test.
std::vector<std::string> disksFromListing(std::string_view listing) {
  std::vector<std::string> disks;
  for (const std::string_view line : splitLines(listing)) {
    const auto f = splitFields(line);
    if (f.size() >= 2 && f[1].find("disk") != std::string_view::npos) {
      disks.push_back("/dev/" + std::string(f[0]));
    }
  }
  return disks;
}

// In a scan line such as "/dev/bus/0 -d megaraid,0 # ..." the third field is the device type,
// which is passed back to the tool after -d. Order and duplicates are kept as scanned.
std::vector<std::string> megaraidMembers(std::string_view scan) {
  std::vector<std::string> members;
  for (const std::string_view line : splitLines(scan)) {
    const auto f = splitFields(line);
    if (f.size() >= 3 && f[2].find("megaraid") != std::string_view::npos) {
      members.emplace_back(f[2]);
    }
  }
  return members;
}

// Looks at the decimal text, not at bits: 4, 20 and 44 are tolerated, 64 is not. Errors of another
// kind, where no exit status was obtained, are ruled out first.
bool toleratedExit(const Error& failure) {
  if (failure.kind != ErrorKind::ExitStatus) return false;
  // The status in decimal begins with 4 or 2.
  const char lead = std::to_string(failure.exitStatus).front();
  return lead == '4' || lead == '2';
}

// A true bit test, unlike toleratedExit: 8, 12 (8 + 4) and 72 (64 + 8) all count, whatever else
// the tool flagged.
bool failingDiskExit(const Error& failure) {
  return failure.kind == ErrorKind::ExitStatus && (failure.exitStatus & 8) != 0;
}

DiskHealth getDiskHealthStatistics(const CollectionContext& ctx,
                                   const DiskHealthConfig& /*config*/) {
  DiskHealth result;
  // Skipped is the starting state, so every early return below gives a skipped record; only the
  // last lines clear it.
  result.Skip = true;
  if (!ctx.commandFound("lsblk")) {
    report(std::string(kLsblkMissing), kLsblkMissing);
    return result;
  }
  if (!ctx.commandFound("smartctl")) {
    report(std::string(kSmartctlMissing), kSmartctlMissing);
    return result;
  }
  // The list format matters: the default tree view puts drawing characters in front of child
  // names, and these would end up in the device paths.
  auto listing = ctx.run("lsblk", {"-l", "-o", "NAME,TYPE"});
  if (!listing) {
    report("error running lsblk command: " + listing.error().message,
           "error running lsblk command: ", listing.error().message);
    return result;
  }
  Pass pass;
  for (const std::string& disk : disksFromListing(*listing))
    diskPipeline(ctx, disk, std::nullopt, pass);
  // Reached with no records when the listing has no disks, or when each disk went to the RAID scan
  // and no member was found.
  if (pass.records.empty()) return result;
  result.Disks = std::move(pass.records);
  // A single character for all disks together: one failed disk is enough for "0".
  result.Health.assign(1, pass.overallFailed ? '0' : '1');
  result.Skip = false;
  return result;
}

// The full test performs a real collection, with all its queries and reports. The short one only
// looks for the two commands and touches no disk.
TestOutcome testDiskHealthConnection(const CollectionContext& ctx, const DiskHealthConfig& config,
                                     bool full) {
  constexpr std::string_view kFailed = "could not get disk health stats";
  if (full) {
    const DiskHealth stats = getDiskHealthStatistics(ctx, config);
    if (isVerbose()) {
      printOut("stats:\n");
      std::string disks = "[";
      // Disks is unset in a skipped result, so an empty list stands in for it and the output shows
      // "[]".
      for (const auto& d : stats.Disks.value_or(std::vector<SingleDiskHealth>{})) {
        // A size above 1 means something already follows the bracket, which gives "[/dev/sda
        // /dev/sdb]" without a leading blank.
        if (disks.size() > 1) disks += ' ';
        disks += *d.field("disk");
      }
      simpleFmtPrintlnWithTimeVerbose({{"Disks", disks + "]"},
                                       {"Health", stats.Health},
                                       {"Skip", stats.Skip ? "true" : "false"}});
    }
    // Success means that statistics were gathered, not that the disks are well: a Health of "0"
    // passes this test too.
    if (stats.Skip) return {false, std::string(kFailed)};
    return {true, "disk health test successful"};
  }
  // These messages go to the console only; unlike the collection, the short test adds nothing to
  // the send data log itself.
  if (!ctx.commandFound("lsblk")) {
    fmtPrintlnWithTime(kLsblkMissing);
    return {false, std::string(kFailed)};
  }
  if (!ctx.commandFound("smartctl")) {
    fmtPrintlnWithTime(kSmartctlMissing);
    return {false, std::string(kFailed)};
  }
  return {true, "disk health test successful"};
}

}  // namespace corvanel
