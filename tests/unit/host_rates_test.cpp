// Disk and network throughput from two readings: keys and name cleaning, grouping of
// partitions by substring, counters that went down, devices that appear or vanish, and
// windows of zero length.
#include <gtest/gtest.h>

#include "stats/host/rates.h"
#include "support/test_support.h"

namespace corvanel {

// Matchers compare records whole; found by argument-dependent lookup, so not in the unnamed
// namespace.
inline bool operator==(const PartitionIO& a, const PartitionIO& b) {
  return a.Read == b.Read && a.Write == b.Write;
}

namespace {

const std::string kHost = std::string(CORVANEL_FIXTURES) + "/host/";

DiskReading disks(const std::string& file) {
  return parseDiskstats(testing::readFile(kHost + file)).value();
}
NetReading nets(const std::string& file) {
  return parseNetDev(testing::readFile(kHost + file)).value();
}

TEST(HostRates, DiskIOPerDeviceWithCleanedKeys) {
  const DiskIO io = diskIOFrom(disks("proc/diskstats"), disks("later/diskstats"), 1);
  const std::map<std::string, PartitionIO> expected{
      {"sda", {20 * 512, 40 * 512}},
      {"sda1", {12 * 512, 30 * 512}},
      {"sda2", {8 * 512, 10 * 512}},
      {"sdb", {0, 2 * 512}},  // its read counter went down: 0, not ~2^64
      {"dm1", {2 * 512, 0}},
      {"dm10", {1 * 512, 1 * 512}},
      // Counter names carry no "/dev/" prefix, so loop devices pass the filter here.
      {"loop3", {8 * 512, 0}}};
  EXPECT_EQ(io.Partitions, expected);
  // Totals count partitions with their disks; a counter that went down zeroes that total.
  EXPECT_EQ(io.Read, 0u);
  EXPECT_EQ(io.Write, (40 + 30 + 10 + 2 + 0 + 1 + 0) * 512u);
}

TEST(HostRates, DiskRatesUseWholeSecondsAndNeverDivideByZero) {
  const DiskReading first{{"sda", {1000, 3000}}};
  const DiskReading second{{"sda", {1999, 3004}}};
  const DiskIO two = diskIOFrom(first, second, 2);
  EXPECT_EQ(two.Partitions.at("sda"), (PartitionIO{499, 2}));
  EXPECT_EQ(two.Read, 499u);
  for (std::int64_t elapsed : {0, -1}) {
    const DiskIO none = diskIOFrom(first, second, elapsed);
    EXPECT_EQ(none.Partitions.at("sda"), (PartitionIO{0, 0}));
    EXPECT_EQ(none.Read, 0u);
    EXPECT_EQ(nestedDiskIOFrom(first, second, elapsed).Partitions.at("sda").Read, 0u);
  }
  // Filtered names never appear.
  const DiskReading odd{{"/dev/loop0", {1, 1}}, {"overlay", {1, 1}}, {"snapd", {1, 1}}};
  EXPECT_TRUE(diskIOFrom({}, odd, 1).Partitions.empty());
}

TEST(HostRates, NestedGroupsBySubstring) {
  const NestedDiskIO n = nestedDiskIOFrom(disks("proc/diskstats"), disks("later/diskstats"), 1);
  std::vector<std::string> groups;
  for (const auto& [name, g] : n.Partitions) groups.push_back(name);
  EXPECT_EQ(groups, (std::vector<std::string>{"dm-1", "loop3", "sda", "sdb"}));
  const PartitionGroupIO& sda = n.Partitions.at("sda");
  EXPECT_EQ(sda.Read, 20u * 512);
  EXPECT_EQ(sda.Write, 40u * 512);
  EXPECT_EQ(sda.Partitions, (std::map<std::string, PartitionIO>{{"sda1", {12 * 512, 30 * 512}},
                                                                {"sda2", {8 * 512, 10 * 512}}}));
  // Raw names, and "dm-10" counts as a partition of "dm-1".
  EXPECT_EQ(n.Partitions.at("dm-1").Partitions,
            (std::map<std::string, PartitionIO>{{"dm-10", {512, 512}}}));
  EXPECT_TRUE(n.Partitions.at("sdb").Partitions.empty());
  EXPECT_EQ(n.Partitions.at("sdb").Read, 0u);
  // Totals count groups only; sdb's read counter went down.
  EXPECT_EQ(n.Read, 0u);
  EXPECT_EQ(n.Write, (40 + 2 + 0 + 0) * 512u);
}

TEST(HostRates, DeviceMissingFromFirstReadingTouchesOnlyItself) {
  const DiskReading first{{"sda", {0, 0}}, {"sda1", {0, 0}}, {"sdb", {0, 0}}};
  const DiskReading second{{"sda", {512, 0}},
                           {"sda1", {512, 0}},
                           {"sda2", {4096, 0}},
                           {"sdb", {1024, 0}},
                           {"sdc", {8192, 0}}};
  const NestedDiskIO n = nestedDiskIOFrom(first, second, 1);
  EXPECT_EQ(n.Partitions.at("sda").Read, 512u);
  EXPECT_EQ(n.Partitions.at("sda").Partitions.at("sda1").Read, 512u);
  EXPECT_EQ(n.Partitions.at("sda").Partitions.at("sda2").Read, 0u);
  EXPECT_EQ(n.Partitions.at("sdb").Read, 1024u);
  EXPECT_EQ(n.Partitions.at("sdc").Read, 0u);
  EXPECT_EQ(n.Read, 512u + 1024u);
}

TEST(HostRates, NetworkPerInterface) {
  const auto usage = networkUsageFrom(nets("proc/net/dev"), nets("later/dev"), 1000);
  std::vector<std::string> keys;
  for (const auto& [name, u] : usage) keys.push_back(name);
  // br-1a2b is keyed br1a2b; loopback is reported; veth9 vanished.
  EXPECT_EQ(keys, (std::vector<std::string>{"br1a2b", "eth0", "lo"}));
  const NetworkUsage& br = usage.at("br1a2b");
  EXPECT_EQ(br.Received, 1500u);
  EXPECT_EQ(br.PacketsIn, 15u);
  EXPECT_EQ(br.DroppedIn, 1u);
  EXPECT_EQ(br.Sent, 3000u);
  EXPECT_EQ(br.PacketsOut, 30u);
  EXPECT_EQ(br.DroppedOut, 0u);
  // eth0 was reset between the readings: every counter that went down gives 0.
  const NetworkUsage& eth = usage.at("eth0");
  EXPECT_EQ(eth.Received, 0u);
  EXPECT_EQ(eth.Sent, 0u);
  EXPECT_EQ(eth.PacketsIn, 0u);
  EXPECT_EQ(usage.at("lo").Sent, 2000u);
}

TEST(HostRates, NetworkUsesMilliseconds) {
  const NetReading first{{"eth0", {.bytesSent = 0, .bytesRecv = 1000}}};
  const NetReading second{{"eth0", {.bytesSent = 999, .bytesRecv = 2500}}};
  const auto slow = networkUsageFrom(first, second, 1500);
  EXPECT_EQ(slow.at("eth0").Received, 1000u);
  EXPECT_EQ(slow.at("eth0").Sent, 666u);  // 666.0 truncated
  for (std::int64_t ms : {0, -5}) {
    EXPECT_EQ(networkUsageFrom(first, second, ms).at("eth0").Received, 0u);
  }
  // New interface: counted from 0, as the first reading had nothing for it.
  EXPECT_EQ(networkUsageFrom({}, second, 1000).at("eth0").Received, 2500u);
}

}  // namespace
}  // namespace corvanel
