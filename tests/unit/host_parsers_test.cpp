// The pure parsers of the host-wide kernel files and the number rules of the host records:
// two-decimal rounding, unsigned conversion, CPU shares, memory arithmetic, os-release reading.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stats/host/system_parsers.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

// The trailing slash lets the tests append a file name directly.
const std::string kProc = std::string(CORVANEL_FIXTURES) + "/host/proc/";

TEST(HostNumbers, RoundTwoDecimalsHalfAwayFromZero) {
  // 0.125 is exact in binary, so it is a true tie and moves away from zero. 0.145 and 2.675 are
  // both stored slightly below their ties, but times 100 in double arithmetic the first stays
  // under 14.5 and the second lands on 267.5, hence 0.14 and 2.68.
  const struct {
    double in, out;
  } cases[] = {{0.125, 0.13}, {0.145, 0.14}, {2.675, 2.68}, {-0.125, -0.13},
               {0.124, 0.12}, {1, 1},        {0, 0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round2(c.in), c.out) << c.in;
}

TEST(HostNumbers, DoubleToUnsignedOutOfRangeIsZero) {
  // Converting a double outside the target range is undefined in C++, so the range has to be
  // checked before the cast. 18446744073709551616 is 2^64, one past the largest value; 1234.99
  // shows that the fraction is dropped, not rounded.
  const struct {
    double in;
    std::uint64_t out;
  } cases[] = {{-1, 0},
               {1e30, 0},
               {18446744073709551616.0, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 0},
               {1234.99, 1234},
               {9007199254740992.0, 9007199254740992ull}};
  for (const auto& c : cases) EXPECT_EQ(toU64(c.in), c.out) << c.in;
  EXPECT_EQ(finiteOrZero(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(finiteOrZero(-std::numeric_limits<double>::infinity()), 0);
}

TEST(HostParsers, LoadAverageRoundsEachValue) {
  const auto load = parseLoadavg(testing::readFile(kProc + "loadavg"));
  ASSERT_TRUE(load.has_value());
  EXPECT_DOUBLE_EQ(load->Min1, 0.13);
  EXPECT_DOUBLE_EQ(load->Min5, 0.12);
  EXPECT_DOUBLE_EQ(load->Min15, 1);
  // Three numbers are required: a short or empty line, or a word in place of a number, rejects the
  // whole reading instead of giving zeros.
  EXPECT_FALSE(parseLoadavg("0.5 0.4\n").has_value());
  EXPECT_FALSE(parseLoadavg("").has_value());
  EXPECT_FALSE(parseLoadavg("x 1 2 1/2 3").has_value());
  // A NaN in the file must not become a NaN in the record.
  EXPECT_EQ(parseLoadavg("nan 1 2 1/1 1")->Min1, 0);
}

TEST(HostParsers, MemoryIncludesReclaimableSlabInCache) {
  const auto mem = parseMeminfo(testing::readFile(kProc + "meminfo"));
  ASSERT_TRUE(mem.has_value());
  const MemoryUsage u = memoryUsageFrom(*mem);
  // The file counts in units of 1024 bytes and the record in bytes. Used is what remains of the
  // total: 1000000 - 400000 free - 50000 buffers - 250000 cache = 300000 kB.
  EXPECT_EQ(u.Total, 1000000ull * 1024);
  EXPECT_EQ(u.Free, 400000ull * 1024);
  EXPECT_EQ(u.Buffers, 50000ull * 1024);
  EXPECT_EQ(u.Cache, 250000ull * 1024);
  EXPECT_EQ(u.Used, 300000ull * 1024);
  // Without MemTotal there is nothing to subtract from, so the reading has no value.
  EXPECT_FALSE(parseMeminfo("MemFree: 1 kB\n").has_value());
}

TEST(HostParsers, MemoryUsedNeverWraps) {
  // Container kernels can report more free + cached than total.
  const auto mem =
      parseMeminfo("MemTotal: 100 kB\nMemFree: 60 kB\nBuffers: 10 kB\nCached: 50 kB\n");
  ASSERT_TRUE(mem.has_value());
  // 100 - 60 - 10 - 50 is -20 kB, which in unsigned arithmetic would become a number near 2^64.
  EXPECT_EQ(memoryUsageFrom(*mem).Used, 0u);
}

TEST(HostParsers, CpuUsagePerCpuAndAverageOfUnroundedValues) {
  const auto ks = parseKernelStat(testing::readFile(kProc + "stat"));
  ASSERT_TRUE(ks.has_value());
  EXPECT_EQ(ks->bootTime, 1700000000);
  ASSERT_EQ(ks->cpus.size(), 2u);
  const auto usage = cpuUsageFrom(ks->cpus);
  // Two CPUs and the "average" entry make three; CPU keys count from 1.
  EXPECT_EQ(usage.size(), 3u);
  EXPECT_DOUBLE_EQ(usage.at("cpu1"), 66.67);
  EXPECT_DOUBLE_EQ(usage.at("cpu2"), 25);
  // (66.666… + 25) / 2 = 45.8333…; the mean of the rounded values would be 45.835.
  EXPECT_DOUBLE_EQ(usage.at("average"), 45.83);
}

TEST(HostParsers, CpuUsageEdgeCases) {
  // A CPU with no time at all gives 0, not NaN; none at all gives only the average.
  const auto zero = cpuUsageFrom({CpuTimes{}, CpuTimes{.user = 1, .idle = 3}});
  EXPECT_EQ(zero.at("cpu1"), 0);
  // 1 busy of 1 + 3 ticks is 25%. The CPU without any time still counts in the average: (0 + 25) /
  // 2 = 12.5.
  EXPECT_EQ(zero.at("cpu2"), 25);
  EXPECT_EQ(zero.at("average"), 12.5);
  const auto none = cpuUsageFrom({});
  EXPECT_EQ(none, (std::map<std::string, double>{{"average", 0}}));
  // Twelve CPUs: keys in byte order put cpu10..cpu12 right after cpu1.
  const auto many = cpuUsageFrom(std::vector<CpuTimes>(12, CpuTimes{.user = 1, .idle = 1}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : many) keys.push_back(k);
  // The order is average, cpu1, cpu10, cpu11, cpu12, cpu2, which puts cpu2 at index 5.
  EXPECT_EQ(keys[0], "average");
  EXPECT_EQ(keys[1], "cpu1");
  EXPECT_EQ(keys[2], "cpu10");
  EXPECT_EQ(keys[5], "cpu2");
  // Too few counters and no btime line: no value, rather than a partly filled reading.
  EXPECT_FALSE(parseKernelStat("cpu0 1 2\n").has_value());
}

TEST(HostParsers, CpuinfoModelAndCount) {
  const CpuInfo info = parseCpuinfo(testing::readFile(kProc + "cpuinfo"));
  EXPECT_EQ(info.modelName, "Intel(R) Xeon(R) Processor");
  EXPECT_EQ(info.processors, 2);
  // Letter case matters here: "Processor" carries the model name, while each lowercase "processor"
  // line counts one CPU. Mixing them up would give a count of 2.
  const CpuInfo arm = parseCpuinfo("Processor\t: ARMv7 rev 4 (v7l)\nprocessor\t: 0\n");
  EXPECT_EQ(arm.modelName, "ARMv7 rev 4 (v7l)");
  EXPECT_EQ(arm.processors, 1);
}

TEST(HostParsers, OsReleasePrettyName) {
  const struct {
    std::string text;
    std::optional<std::string> pretty;
  } cases[] = {
      {testing::readFile(std::string(CORVANEL_FIXTURES) + "/host/etc/os-release"),
       "Ubuntu 22.04.3 LTS"},
      {"  PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"  \n", "Debian GNU/Linux 12 (bookworm)"},
      {"#PRETTY_NAME=\"x\"\nNAME=y\n", std::nullopt},
      // Only the text up to a second "=" counts; the key must match exactly.
      {"PRETTY_NAME=a=b\n", "a"},
      {"PRETTY_NAME =x\nPRETTY_NAME=\"q\"\n", "q"},
      {"", std::nullopt},
  };
  // Blanks around the line and quotes around the value come off, and a missing or commented-out
  // key gives nullopt, not an empty name.
  for (const auto& c : cases) EXPECT_EQ(parseOsRelease(c.text).prettyName, c.pretty) << c.text;
  const OsRelease r = parseOsRelease("ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n");
  EXPECT_EQ(r.id, "rocky");
  EXPECT_EQ(osFamily(r.id, r.idLike), "rhel");
  // A known id is enough without ID_LIKE; for an unknown one, as in the next case, the family
  // comes from ID_LIKE.
  EXPECT_EQ(osFamily("ubuntu", ""), "debian");
  EXPECT_EQ(osFamily("newdistro", "arch"), "arch");
  EXPECT_EQ(osFamily("", ""), "");
}

TEST(HostParsers, UptimeText) {
  EXPECT_EQ(formatUptime(*parseUptime(testing::readFile(kProc + "uptime"))),
            "1 days, 1 hours, 1 minutes ");
  // Units are cut, never rounded up, and the trailing space belongs to the text.
  EXPECT_EQ(formatUptime(59), "0 days, 0 hours, 0 minutes ");
  // This is 259199 seconds, one short of three days, so each unit is at its largest before the
  // carry.
  EXPECT_EQ(formatUptime(2 * 86400 + 23 * 3600 + 59 * 60 + 59), "2 days, 23 hours, 59 minutes ");
  EXPECT_FALSE(parseUptime("").has_value());
  EXPECT_FALSE(parseUptime("abc 1").has_value());
}

TEST(HostParsers, MountsDecodeEscapes) {
  const auto mounts = parseMounts(testing::readFile(kProc + "mounts"));
  // Stops the test here if the count is off, since mounts[7] is read below.
  ASSERT_EQ(mounts.size(), 8u);
  EXPECT_EQ(mounts[1].device, "/dev/mapper/vg-root");
  EXPECT_EQ(mounts[7].mountPoint, "/mnt/my disk");
  // Escapes are three octal digits: \134 is 92, the backslash.
  EXPECT_EQ(parseMounts("a\\134b /x\\01 t\n").at(0).device, "a\\b");
  EXPECT_EQ(parseMounts("a /x\\01\n").at(0).mountPoint, "/x\\01");  // too short to decode
  // A line needs at least a device and a mount point; others are skipped without failing the rest.
  EXPECT_TRUE(parseMounts("lonely\n\n").empty());
}

TEST(HostParsers, DiskstatsAndNetDev) {
  const auto disks = parseDiskstats(testing::readFile(kProc + "diskstats"));
  ASSERT_TRUE(disks.has_value());
  EXPECT_EQ(disks->size(), 7u);
  // The kernel counts sectors of 512 bytes, so 1000 sectors read are 512000 bytes.
  EXPECT_EQ(disks->at("sda").readBytes, 1000u * 512);
  EXPECT_EQ(disks->at("sda").writeBytes, 2000u * 512);
  // Old kernels print four fields for partitions: such lines are left out.
  EXPECT_TRUE(parseDiskstats("   8    1 sda1 1 2 3 4\n")->empty());

  const auto net = parseNetDev(testing::readFile(kProc + "net/dev"));
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->size(), 4u);
  // The name stays raw at this stage, dash included.
  const NetCounters br = net->at("br-1a2b");
  EXPECT_EQ(br.bytesRecv, 5000u);
  EXPECT_EQ(br.packetsRecv, 50u);
  EXPECT_EQ(br.dropIn, 1u);
  EXPECT_EQ(br.bytesSent, 7000u);
  EXPECT_EQ(br.packetsSent, 70u);
  EXPECT_EQ(br.dropOut, 2u);
  // Unlike a short diskstats line, which is only left out, an interface line with too few counters
  // fails the whole reading.
  EXPECT_FALSE(parseNetDev("  eth0: 1 2 3\n").has_value());
}

}  // namespace
}  // namespace corvanel
