// Host name and reportable addresses.
#include "stats/host_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/send_data_log.h"

namespace corvanel {
namespace {

using Addresses = std::optional<std::vector<std::string>>;

TEST(ReportableAddresses, OnlyPublicIpv4OutsideDevelopment) {
  const std::vector<InterfaceAddresses> host = {
      {"lo", {"127.0.0.1/8", "::1/128"}},
      {"eth0", {"10.1.2.3/8", "203.0.114.9/24", "2a00:1450:4001::1/64", "fe80::1/64"}},
      {"eth1", {"100.64.1.1/10", "8.8.8.8/32", "::ffff:1.1.1.1/128", "::ffff:10.0.0.1/128"}},
  };
  EXPECT_EQ(reportableAddresses(host, false),
            Addresses({"203.0.114.9", "8.8.8.8", "::ffff:1.1.1.1"}));
  // Development environments report everything, loopback included, in interface order.
  EXPECT_EQ(reportableAddresses(host, true)->size(), 10u);
  EXPECT_EQ(reportableAddresses(host, true)->front(), "127.0.0.1");
}

TEST(ReportableAddresses, NullWhenNothingQualifies) {
  EXPECT_EQ(reportableAddresses({{"eth0", {"192.168.1.5/24", "fd00::5/64"}}}, false), std::nullopt);
  // No interfaces at all gives null too, not an empty list, even in development.
  EXPECT_EQ(reportableAddresses({}, true), std::nullopt);
}

TEST(ReportableAddresses, BadCidrIsRecordedAndLeftOut) {
  // Entries left by earlier tests would upset the count of two below.
  drainSendDataLog();
  EXPECT_EQ(reportableAddresses({{"eth0", {"nonsense", "8.8.4.4/33", "1.0.0.1/8"}}}, false),
            Addresses({"1.0.0.1"}));
  const auto logged = drainSendDataLog();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].TypeId, 1015u);
  EXPECT_THAT(logged[0].Message, ::testing::StartsWith("Unable to Parse CIDR: "));
}

TEST(HostIdentity, LiveHost) {
  char expected[256] = {};
  // The last byte stays zero, so the name is terminated even if it fills the rest.
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(hostname(), expected);
  // This machine has at least a loopback address; outside development it is never reported.
  const auto all = reportableAddresses({{"lo", {"127.0.0.1/8"}}}, false);
  EXPECT_EQ(all, std::nullopt);
  const auto live = ipAddresses();
  if (live) {
    for (const auto& a : *live) EXPECT_THAT(a, ::testing::Not(::testing::StartsWith("127.")));
  }
}

}  // namespace
}  // namespace corvanel
