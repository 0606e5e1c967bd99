// The Disk Health collector against `lsblk` and `smartctl` answering with captured output and
// chosen exit codes (ATA, NVMe, failing and MegaRAID disks), once as real child processes, and
// against the real smartctl of this machine.
#include "integrations/disk_health/disk_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/exec.h"
#include "base/send_data_log.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kFixtures = std::string(CORVANEL_FIXTURES) + "/smartctl/";
const DiskHealthConfig kOn{"true"};

std::string get(const SingleDiskHealth& d, std::string_view key) { return *d.field(key); }

// One answer of the fake smartctl: its arguments, the fixture it prints, its exit code.
struct Answer {
  std::string args;
  std::string file;
  int exit = 0;
};

// A context whose lsblk and smartctl answer from tables: lsblk any other arguments with exit 99,
// smartctl unknown ones with "no such device" and exit 1. useScripts() turns the tables into
// programs that the real runner starts instead (by path, the search path untouched).
class DiskHealthFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.findCommand = testing::commandsWhere([this](std::string_view name) {
      return (name == "lsblk" || name == "smartctl") && name != removed_;
    });
    ctx_.runCommand = [this](std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions& options) { return answer(program, args, options); };
    lsblk(testing::readFile(kFixtures + "lsblk.txt"));
    setLogSink([](std::string_view) {});
    drainSendDataLog();
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }
  void lsblk(const std::string& listing, int exit = 0) {
    listing_ = listing;
    listingExit_ = exit;
    if (scripts_) writeScripts();
  }
  void smartctl(const std::vector<Answer>& answers) {
    answers_ = answers;
    if (scripts_) writeScripts();
  }
  // Runs the tables as real child processes from here on.
  void useScripts() {
    scripts_ = true;
    writeScripts();
    const std::filesystem::path bin = dir_.path();
    ctx_.findCommand = testing::commandsWhere(
        [bin](std::string_view name) { return std::filesystem::exists(bin / name); });
    ctx_.runCommand = [bin](std::string_view program, const std::vector<std::string>& args,
                            const ExecOptions& options) {
      return executeCommand((bin / program).string(), args, options);
    };
  }
  // Every run's arguments, one line each, as "program args".
  const std::string& calls() const { return calls_; }

  testing::TempDir dir_;
  CollectionContext ctx_ = realCollectionContext();
  std::string removed_;  // a tool that is not found

 private:
  static Result<std::string> reply(std::string out, int exit, const ExecOptions& options) {
    if (exit == 0) return out;
    if (options.outputOnExitFailure != nullptr) *options.outputOnExitFailure = std::move(out);
    return std::unexpected(exitStatusError(exit));
  }
  Result<std::string> answer(std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions& options) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    calls_ += std::string(program) + " " + joined + "\n";
    if (program == "lsblk") {
      if (joined != "-l -o NAME,TYPE") return reply("", 99, options);
      return reply(listing_, listingExit_, options);
    }
    EXPECT_EQ(program, "smartctl");
    for (const Answer& a : answers_) {
      if (a.args == joined) return reply(testing::readFile(kFixtures + a.file), a.exit, options);
    }
    return reply("no such device\n", 1, options);
  }
  void writeScripts() const {
    const auto program = [this](const std::string& name, const std::string& body) {
      testing::writeFile(dir_.path() / name, "#!/bin/sh\n" + body);
      ::chmod((dir_.path() / name).c_str(), 0755);
    };
    testing::writeFile(dir_.path() / "listing", listing_);
    program("lsblk", "[ \"$*\" = '-l -o NAME,TYPE' ] || exit 99\ncat " +
                         (dir_.path() / "listing").string() + "\nexit " +
                         std::to_string(listingExit_) + "\n");
    std::string body = "case \"$*\" in\n";
    for (const Answer& a : answers_) {
      body += "  '" + a.args + "') cat " + kFixtures + a.file + "; exit " + std::to_string(a.exit) +
              " ;;\n";
    }
    body += "esac\necho 'no such device'\nexit 1\n";
    program("smartctl", body);
  }

  std::string listing_;
  int listingExit_ = 0;
  std::vector<Answer> answers_;
  bool scripts_ = false;
  std::string calls_;
};

TEST_F(DiskHealthFake, AtaNvmeFailingAndMegaraid) {
  smartctl({
      {"-A /dev/sda", "ata_A.txt"},
      {"-H /dev/sda", "ata_H.txt"},
      {"-i /dev/sda", "ata_i.txt"},
      {"-A /dev/nvme0n1", "nvme_A.txt"},
      {"-H /dev/nvme0n1", "nvme_H.txt"},
      {"-i /dev/nvme0n1", "nvme_i.txt"},
      {"-A /dev/sdb", "ata_A.txt"},
      {"-H /dev/sdb", "failing_H.txt", 8 | 16},
      {"-i /dev/sdb", "ata_i.txt"},
      {"-A /dev/sdc", "megaraid_volume_A.txt", 2},
      {"--scan", "scan.txt"},
      {"-A -d megaraid,0 /dev/sdc", "ata_A.txt"},
      {"-H -d megaraid,0 /dev/sdc", "ata_H.txt"},
      {"-i -d megaraid,0 /dev/sdc", "ata_i.txt"},
      {"-A -d megaraid,1 /dev/sdc", "nvme_A.txt"},
      {"-H -d megaraid,1 /dev/sdc", "nvme_H.txt"},
      {"-i -d megaraid,1 /dev/sdc", "real_vda.txt", 1},
  });
  const DiskHealth h = getDiskHealthStatistics(ctx_, kOn);
  EXPECT_FALSE(h.Skip);
  EXPECT_EQ(h.Health, "0");
  ASSERT_TRUE(h.Disks.has_value());
  std::vector<std::string> disks;
  for (const auto& d : *h.Disks) disks.push_back(get(d, "disk"));
  EXPECT_THAT(disks, ElementsAre("/dev/sda", "/dev/nvme0n1", "/dev/sdb", "/dev/sdc", "/dev/sdc"));
  // Partitions, the CD drive, LVM and loop devices are never queried.
  const std::string ran = calls();
  for (const char* other : {"sda1", "sr0", "vg-root", "loop0", "nvme0n1p1"}) {
    EXPECT_THAT(ran, ::testing::Not(HasSubstr(other)));
  }

  const SingleDiskHealth& ata = (*h.Disks)[0];
  EXPECT_EQ(get(ata, "health"), "1");
  EXPECT_EQ(get(ata, "model"), "ST2000DM001-1CH164");
  EXPECT_EQ(get(ata, "serial"), "Z1E5ABCD");
  EXPECT_EQ(get(ata, "temperature_celsius"), "36");
  EXPECT_EQ(get(ata, "power_on_hours"), "25731");
  EXPECT_EQ(get(ata, "raw_read_error_rate"), "148994824");
  EXPECT_EQ(get(ata, "reallocated_sector_count"), "0");
  EXPECT_EQ(get(ata, "udmacrc_error_count"), "0");
  // Names not in the table (different spelling or case) fill nothing.
  EXPECT_EQ(get(ata, "total_lbas_written"), "");  // the table has "Total_LBAs_written"
  EXPECT_EQ(get(ata, "command_timeout"), "");
  EXPECT_EQ(get(ata, "head_flying_hours"), "");
  EXPECT_EQ(get(ata, "airflow_temperature_celsius"), "");
  EXPECT_EQ(get(ata, "type"), "");

  const SingleDiskHealth& nvme = (*h.Disks)[1];
  EXPECT_EQ(get(nvme, "health"), "1");
  EXPECT_EQ(get(nvme, "model"), "Samsung SSD 970 EVO Plus 1TB");
  EXPECT_EQ(get(nvme, "serial"), "S4EWNX0N123456A");
  EXPECT_EQ(get(nvme, "temperature_celsius"), "36");
  EXPECT_EQ(get(nvme, "available_spare"), "100");
  EXPECT_EQ(get(nvme, "percentage_used"), "2");
  EXPECT_EQ(get(nvme, "data_units_read"), "1,234,567 [632 GB]");
  EXPECT_EQ(get(nvme, "power_on_hours"), "7,890");
  EXPECT_EQ(get(nvme, "power_cycle_count"), "456");
  EXPECT_EQ(get(nvme, "temperature_sensor_2"), "41");
  EXPECT_EQ(get(nvme, "critical_comp_temperature_time"), "0");
  EXPECT_EQ(get(nvme, "warning_comp_temperature_time"), "");  // the tool prints two blanks

  // smartctl's "disk failing" status: its output is used and the verdict is 0.
  EXPECT_EQ(get((*h.Disks)[2], "health"), "0");
  EXPECT_EQ(get((*h.Disks)[2], "serial"), "Z1E5ABCD");

  // One record per RAID member, both under the volume's path.
  EXPECT_EQ(get((*h.Disks)[3], "model"), "ST2000DM001-1CH164");
  EXPECT_EQ(get((*h.Disks)[3], "health"), "1");
  EXPECT_EQ(get((*h.Disks)[4], "health"), "1");
  EXPECT_EQ(get((*h.Disks)[4], "temperature_celsius"), "36");
  EXPECT_EQ(get((*h.Disks)[4], "model"), "");
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1095,
                                      "error running smartctl -i -d command for disk megaraid,1 "
                                      "/dev/sdc behind hardware RAID: exit status 1"}));
  // Printed pieces are joined with blanks.
  EXPECT_THAT(::testing::PrintToString(copyCorvanelLogs()),
              HasSubstr("error running smartctl -i -d command for disk megaraid,1 /dev/sdc "
                        "behind hardware RAID: exit status 1 "));
}

// Real child processes: the exit status mask and the output kept with a tolerated one.
TEST_F(DiskHealthFake, HealthQueryExitCodes) {
  useScripts();
  lsblk("NAME TYPE\nsda disk\n");
  struct Case {
    std::string file;
    int exit;
    std::string disk;     // the disk's verdict
    std::string overall;  // the overall verdict
    bool failed;          // the query counts as failed
  };
  const Case cases[] = {
      {"ata_H.txt", 0, "1", "1", false},
      {"ata_H.txt", 4, "1", "0", false},  // tolerated: overall 0 even with PASSED
      {"ata_H.txt", 2, "1", "0", false},
      {"ata_H.txt", 20, "1", "0", false},
      // Tolerated by their text, and "disk failing" (bit 3) by their value.
      {"ata_H.txt", 24, "0", "0", false},
      {"ata_H.txt", 42, "0", "0", false},
      {"ata_H.txt", 200, "0", "0", false},
      {"failing_H.txt", 0, "0", "0", false},
      {"failing_H.txt", 8, "0", "0", false},
      {"ata_H.txt", 8, "0", "0", false},  // the tool's failing status outweighs its text
      {"ata_H.txt", 1, "", "1", true},
      {"ata_H.txt", 16, "", "1", true},
      {"ata_H.txt", 64, "", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " exit " + std::to_string(c.exit));
    smartctl({{"-A /dev/sda", "ata_A.txt"},
              {"-H /dev/sda", c.file, c.exit},
              {"-i /dev/sda", "ata_i.txt"}});
    const DiskHealth h = getDiskHealthStatistics(ctx_, kOn);
    ASSERT_TRUE(h.Disks.has_value());
    ASSERT_EQ(h.Disks->size(), 1u);
    const SingleDiskHealth& d = h.Disks->front();
    EXPECT_EQ(get(d, "health"), c.disk);
    EXPECT_EQ(h.Health, c.overall);
    EXPECT_EQ(get(d, "temperature_celsius"), "36");  // attributes kept either way
    EXPECT_EQ(get(d, "model"), c.failed ? "" : "ST2000DM001-1CH164");
    const auto log = drainSendDataLog();
    if (c.failed) {
      EXPECT_THAT(log, ElementsAre(SendDataLog{1095,
                                               "error running smartctl -H command for disk "
                                               "/dev/sda: exit status " +
                                                   std::to_string(c.exit)}));
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
}

TEST_F(DiskHealthFake, FailedQueriesAndListings) {
  lsblk("NAME TYPE\nsda disk\n");
  smartctl({{"-A /dev/sda", "real_vda.txt", 1}});
  DiskHealth h = getDiskHealthStatistics(ctx_, kOn);
  ASSERT_TRUE(h.Disks.has_value());
  SingleDiskHealth only;
  *only.field("disk") = "/dev/sda";
  EXPECT_THAT(*h.Disks, ElementsAre(only));
  EXPECT_EQ(h.Health, "1");
  EXPECT_FALSE(h.Skip);
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{
                  1095, "error running smartctl -A command for disk /dev/sda: exit status 1"}));

  // A disk of unknown kind whose scan fails.
  smartctl({{"-A /dev/sda", "megaraid_volume_A.txt", 2}, {"--scan", "real_vda.txt", 1}});
  h = getDiskHealthStatistics(ctx_, kOn);
  EXPECT_THAT(*h.Disks, ElementsAre(only));
  EXPECT_THAT(
      drainSendDataLog(),
      ElementsAre(SendDataLog{1095, "error running smartctl --scan command: exit status 1"}));

  // No disk in the listing, a failing listing, then no smartctl at all: skipped.
  lsblk("NAME TYPE\nsda1 part\n\n");
  EXPECT_EQ(getDiskHealthStatistics(ctx_, kOn), (DiskHealth{std::nullopt, "", true}));
  lsblk("NAME TYPE\nsda1 part\n\n", 1);
  EXPECT_EQ(getDiskHealthStatistics(ctx_, kOn), (DiskHealth{std::nullopt, "", true}));
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1095, "error running lsblk command: exit status 1"}));
  removed_ = "smartctl";
  EXPECT_EQ(getDiskHealthStatistics(ctx_, kOn), (DiskHealth{std::nullopt, "", true}));
  const std::string missing =
      "smartctl not detected on this server. ensure you have lsblk and smartctl installed";
  EXPECT_THAT(drainSendDataLog(), ElementsAre(SendDataLog{1095, missing}));
  clearCorvanelLogs();
  EXPECT_EQ(testDiskHealthConnection(ctx_, kOn, false),
            (TestOutcome{false, "could not get disk health stats"}));
  EXPECT_THAT(::testing::PrintToString(copyCorvanelLogs()), HasSubstr(missing));
}

TEST(DiskHealthParse, Pieces) {
  EXPECT_THAT(disksFromListing("NAME TYPE\nsda disk\nsda1 part\nsr0 rom\nnvme0n1 disk\nx\n"),
              ElementsAre("/dev/sda", "/dev/nvme0n1"));
  EXPECT_THAT(megaraidMembers(testing::readFile(kFixtures + "scan.txt")),
              ElementsAre("megaraid,0", "megaraid,1"));
  EXPECT_EQ(diskKind(testing::readFile(kFixtures + "ata_A.txt")), DiskKind::Ata);
  EXPECT_EQ(diskKind(testing::readFile(kFixtures + "nvme_A.txt")), DiskKind::Nvme);
  EXPECT_EQ(diskKind(testing::readFile(kFixtures + "real_vda.txt")), DiskKind::Unknown);
  EXPECT_EQ(getFieldFromSmartctlOutput("a\nSerial Number:   X 1 \n", "Serial Number:"), "X 1");
  EXPECT_EQ(getFieldFromSmartctlOutput("a\n", "Serial Number:"), "");
  for (const int n : {2, 4, 20, 24, 29, 40, 42, 49, 200, 255}) {
    EXPECT_TRUE(toleratedExit(exitStatusError(n))) << n;
  }
  for (const int n : {1, 3, 8, 16, 19, 30, 39, 50, 64, 199}) {
    EXPECT_FALSE(toleratedExit(exitStatusError(n))) << n;
  }
  for (const Error& e : {Error{"signal: killed", ErrorKind::Timeout}, Error{"exec: not started"},
                         Error{"exit status unknown"}}) {
    EXPECT_FALSE(toleratedExit(e)) << e.message;
    EXPECT_FALSE(failingDiskExit(e)) << e.message;
  }
  EXPECT_TRUE(failingDiskExit(exitStatusError(8)));
  EXPECT_TRUE(failingDiskExit(exitStatusError(72)));
  EXPECT_FALSE(failingDiskExit(exitStatusError(4)));

  // Columns are found from the header; lines too short for them are skipped.
  SingleDiskHealth d;
  readAtaAttributes("Vendor\nID# ATTRIBUTE_NAME RAW_VALUE\n9 Power_On_Hours 77 extra\n9\n", d);
  EXPECT_EQ(get(d, "power_on_hours"), "77");
  SingleDiskHealth none;
  readAtaAttributes("ID# ATTRIBUTE_NAME FLAG\n9 Power_On_Hours 77\n", none);
  EXPECT_EQ(none, SingleDiskHealth{});
}

// This machine's own disks through the real smartctl: whatever it says, every listed disk gets
// a record and every failure is reported in the documented form.
TEST(DiskHealthReal, ThisMachine) {
  testing::ScopedEnv path("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  if (!lookPath("smartctl") || !lookPath("lsblk")) GTEST_SKIP() << "smartctl or lsblk missing";
  const auto listing = executeCommand("lsblk", {"-l", "-o", "NAME,TYPE"});
  ASSERT_TRUE(listing.has_value());
  setLogSink([](std::string_view) {});
  drainSendDataLog();
  const DiskHealth h = getDiskHealthStatistics(realCollectionContext(), kOn);
  setLogSink(nullptr);
  const auto disks = disksFromListing(*listing);
  if (disks.empty()) {
    EXPECT_TRUE(h.Skip);
    return;
  }
  EXPECT_FALSE(h.Skip);
  ASSERT_TRUE(h.Disks.has_value());
  std::vector<std::string> seen;
  for (const auto& d : *h.Disks) {
    seen.push_back(get(d, "disk"));
    EXPECT_THAT(get(d, "health"), ::testing::AnyOf("", "0", "1"));
  }
  for (const auto& d : disks) EXPECT_THAT(seen, ::testing::Contains(d));
  EXPECT_THAT(h.Health, ::testing::AnyOf("0", "1"));
  for (const auto& entry : drainSendDataLog()) {
    EXPECT_EQ(entry.TypeId, 1095u);
    EXPECT_THAT(entry.Message, ::testing::StartsWith("error running smartctl"));
  }
}

}  // namespace
}  // namespace corvanel
