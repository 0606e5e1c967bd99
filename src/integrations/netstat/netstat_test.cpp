// Socket, route and interface tables: the parsers on captured and hand-made lines, the owner
// scan on a process tree built in a temporary directory, and one check against this host.
#include "integrations/netstat/netstat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/netstat/linux_netstat.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;

const std::string kFixtures = std::string(CORVANEL_FIXTURES) + "/netstat/proc";

bool listening(const SocketTabEntry& e) { return e.State == kSocketListen; }

TEST(NetstatParse, AddressesAndTheirText) {
  struct Case {
    std::string_view field;
    std::string text;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"0100007F:0CEA", "127.0.0.1", 3306},
      {"00000000000000000000000000000000:0050", "::", 80},
      {"0000000000000000FFFF00000100007F:1538", "127.0.0.1", 5432},  // mapped: dotted
      {"00000000000000000000000004030201:0017", "::102:304", 23},    // compatible: stays hex
      {"00000000000000000000000001000000:0016", "::1", 22},
      {"000080FE000000000000000001000000:0018", "fe80::1", 24},
      // Only a run of two or more zero groups is shortened, the first of equal runs.
      {"B80D0120000000000000000001000000:FFFF", "2001:db8::1", 65535},
      {"B80D0120010000000000000001000000:0001", "2001:db8:0:1::1", 1},
      {"B80D0120000000000100000000000000:0001", "2001:db8::1:0:0", 1},
      {"B80D0120010000000100000001000000:0001", "2001:db8:0:1:0:1:0:1", 1},
  };
  for (const Case& c : cases) {
    const auto addr = parseAddr(c.field);
    ASSERT_TRUE(addr.has_value()) << c.field << ": " << addr.error().message;
    EXPECT_EQ(ipToString(addr->IP), c.text) << c.field;
    EXPECT_EQ(addr->Port, c.port) << c.field;
  }
  EXPECT_EQ(parseAddr("0100007F").error().message, "netstat: not enough fields: 0100007F");
  EXPECT_EQ(parseAddr("00007F:0050").error().message, "netstat: bad formatted string: 00007F");
  EXPECT_FALSE(parseAddr("0100007F:10000").has_value());  // port past 16 bits
  EXPECT_FALSE(parseAddr("0100007G:0050").has_value());
  EXPECT_FALSE(parseAddr("0100007F:").has_value());
}

TEST(NetstatParse, SocketTableKeepsListeningLines) {
  const auto entries = parseSocketTab(testing::readFile(kFixtures + "/net/tcp"), listening);
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  std::vector<std::string> inodes;
  for (const auto& e : *entries) inodes.push_back(e.Inode);
  // The established socket is filtered; bad port and uid drop their lines; a bad queue field
  // keeps its line with zero queues.
  EXPECT_THAT(inodes, ElementsAre("185", "24001", "24100", "24200", "24600"));
  EXPECT_EQ((*entries)[2].Rx, 0x81);
  EXPECT_EQ((*entries)[3].Tx, 3);
  EXPECT_EQ((*entries)[3].UID, 1000u);
  EXPECT_EQ((*entries)[4].Tx, 0);
  EXPECT_EQ((*entries)[4].Rx, 0);

  const auto all = parseSocketTab(testing::readFile(kFixtures + "/net/tcp"),
                                  [](const SocketTabEntry&) { return true; });
  EXPECT_EQ(all->size(), 6u);
}

TEST(NetstatParse, MalformedTableFailsWhole) {
  const std::string header = "  sl  local_address rem_address st\n";
  const auto shortLine =
      parseSocketTab(header + "   0: 0100007F:0CEA 00000000:0000 0A\n", listening);
  ASSERT_FALSE(shortLine.has_value());
  EXPECT_EQ(shortLine.error().message,
            "netstat: not enough fields: 4, [0: 0100007F:0CEA 00000000:0000 0A]");
  const auto badState = parseSocketTab(
      header + "0: 0100007F:0CEA 00000000:0000 1FF 0:0 0:0 0 0 0 77 1 0\n", listening);
  ASSERT_FALSE(badState.has_value());
  EXPECT_EQ(badState.error().message, "parsing \"1FF\": value out of range");
  // Only the header (or nothing at all) is an empty table, not a failure.
  EXPECT_TRUE(parseSocketTab(header, listening)->empty());
  EXPECT_TRUE(parseSocketTab("", listening)->empty());
}

TEST(NetstatParse, RoutesAndFlags) {
  EXPECT_EQ(routeFlagTranslate(0x0001), "U");
  EXPECT_EQ(routeFlagTranslate(0x0003), "UG");
  EXPECT_EQ(routeFlagTranslate(0), "");
  EXPECT_EQ(routeFlagTranslate(0x80000000 | 0x400 | 0x10), "Dln");
  EXPECT_EQ(routeFlagTranslate(0x40000 | 0x1000000), "cc");

  const auto routes = parseRouteTab(testing::readFile(kFixtures + "/net/route"));
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->size(), 3u);
  EXPECT_EQ((*routes)[0],
            (FormattedKernelRoutes{"0.0.0.0", "192.0.2.1", "0.0.0.0", "UG", 0, 0, 0, "eth0"}));
  EXPECT_EQ((*routes)[1].Destination, "192.0.2.0");
  EXPECT_EQ((*routes)[1].Genmask, "255.255.255.0");
  EXPECT_EQ((*routes)[1].Flags, "U");
  EXPECT_EQ((*routes)[2], (FormattedKernelRoutes{"192.168.1.0", "192.168.1.1", "255.255.255.0",
                                                 "UGH", 1400, 0, 0, "wlan0"}));
}

TEST(NetstatParse, InterfacesJoinThePlatformList) {
  using F = PlatformInterface;
  const std::vector<PlatformInterface> known = {
      {"lo", 65536, F::kUp | F::kLoopback | F::kRunning},
      {"eth0", 1500, F::kUp | F::kBroadcast | F::kMulticast | F::kRunning},
      {"ifb0", 1500, 0},
  };
  const auto rows = parseInterfaceTab(testing::readFile(kFixtures + "/net/dev"), known);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Name, "lo");
  EXPECT_EQ(rows[0].Flg, "up|loopback|running");
  EXPECT_EQ(rows[0].Mtu, 65536);
  EXPECT_EQ(rows[1], (FormattedInterfaces{"eth0", 1500, 654, 1, 2, 3, 547, 4, 5, 6,
                                          "up|broadcast|multicast|running"}));
  EXPECT_EQ(rows[2], (FormattedInterfaces{"ghost0", 0, 0, 0, 0, 0, 0, 0, 0, 0, ""}));
  EXPECT_EQ(rows[3].Flg, "0");
  EXPECT_EQ(rows[3].RxOk, 7);
  EXPECT_EQ(rows[3].TxOk, 8);
  EXPECT_EQ(interfaceFlagsText(F::kPointToPoint | F::kMulticast), "pointtopoint|multicast");
}

TEST(NetstatParse, ProcessNameInsideParentheses) {
  EXPECT_EQ(getProcName("(nginx)"), "nginx");
  EXPECT_EQ(getProcName("(a) b)"), "a) b");
  EXPECT_EQ(getProcName("(Web"), "");
  EXPECT_EQ(getProcName(")x("), "");
  EXPECT_EQ(getProcName(""), "");
}

// A process tree beside the captured tables: owners of the fixture's sockets.
class NetstatTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(kFixtures, root_.path(), std::filesystem::copy_options::recursive);
    ctx_ = realCollectionContext();
    ctx_.paths.proc = root_.path().string();
    ctx_.listInterfaces = [] {
      return Result<std::vector<PlatformInterface>>(
          std::vector<PlatformInterface>{{"lo", 65536, PlatformInterface::kUp}});
    };
    setLogSink([](std::string_view) {});
    drainSendDataLog();
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }
  // stat is written only when given; uid "" leaves out the status file.
  void process(const std::string& pid, const std::string& stat, const std::string& uid,
               const std::vector<std::string>& inodes) {
    const auto dir = root_.path() / pid;
    std::filesystem::create_directories(dir / "fd");
    if (!stat.empty()) testing::writeFile(dir / "stat", stat);
    if (!uid.empty()) {
      testing::writeFile(dir / "status", "Name:\tx\nUmask:\t0022\nUid:\t" + uid + "\t" + uid +
                                             "\t" + uid + "\t" + uid + "\n");
    }
    int fd = 3;
    std::filesystem::create_symlink("/dev/null", dir / "fd" / "0");
    for (const auto& inode : inodes) {
      std::filesystem::create_symlink("socket:[" + inode + "]", dir / "fd" / std::to_string(fd++));
    }
  }

  testing::ScopedSettings scoped_;
  CollectionContext ctx_;
  testing::TempDir root_;
};

TEST_F(NetstatTree, WholeCollection) {
  process("500", "500 (mysqld) S 1 500 500 0 -1 4194560", "0", {"24001"});
  // One socket held by a server and its workers: the pid whose name sorts last as text wins.
  for (const char* pid : {"1000", "999", "1001"}) {
    process(pid, std::string(pid) + " (nginx) S 1", "0", {"24100", "24101"});
  }
  process("700", "700 (Web Content) S 1 700", "0", {"24200"});
  process("600", "600 (postgres) S 1", "4294967", {"24300"});
  process("801", "", "0", {"24301"});  // stat unreadable: its sockets stay unmatched
  std::filesystem::create_directories(root_.path() / "self");

  const Netstat n = getNetstatStatistics(ctx_, NetstatConfig{"true"});
  ASSERT_TRUE(n.Ports.has_value());
  using E = FormattedSockTabEntry;
  const std::vector<E> expected = {
      {"tcp", 0, 0, "0.0.0.0", "0.0.0.0", 2024, 0, "", "185", "ipv4", 0, ""},
      {"tcp", 0, 0, "127.0.0.1", "0.0.0.0", 3306, 0, "root", "24001", "ipv4", 500, "mysqld"},
      {"tcp", 0x81, 0, "0.0.0.0", "0.0.0.0", 80, 0, "root", "24100", "ipv4", 999, "nginx"},
      {"tcp", 0, 3, "127.0.0.1", "0.0.0.0", 8080, 0, "root", "24200", "ipv4", 700, ""},
      {"tcp", 0, 0, "127.0.0.1", "0.0.0.0", 8082, 0, "", "24600", "ipv4", 0, ""},
      {"tcp", 0, 0, "::", "::", 80, 0, "root", "24101", "ipv6", 999, "nginx"},
      {"tcp", 0, 0, "127.0.0.1", "::", 5432, 0, "", "24300", "ipv6", 600, "postgres"},
      {"tcp", 0, 0, "::1", "::", 22, 0, "", "24301", "ipv6", 0, ""},
      {"tcp", 0, 0, "::102:304", "::", 23, 0, "", "24302", "ipv6", 0, ""},
      {"tcp", 0, 0, "fe80::1", "::", 24, 0, "", "24303", "ipv6", 0, ""},
  };
  EXPECT_EQ(*n.Ports, expected);
  ASSERT_TRUE(n.KernelRoutes.has_value());
  EXPECT_EQ(n.KernelRoutes->size(), 3u);
  ASSERT_TRUE(n.NetworkInterfaces.has_value());
  EXPECT_EQ(n.NetworkInterfaces->size(), 4u);
  EXPECT_EQ((*n.NetworkInterfaces)[0].Flg, "up");
  EXPECT_TRUE(drainSendDataLog().empty());
}

TEST_F(NetstatTree, MissingTablesCostOnlyTheirPart) {
  std::filesystem::remove(root_.path() / "net" / "tcp6");
  std::filesystem::remove(root_.path() / "net" / "route");
  testing::writeFile(root_.path() / "net" / "udp", "header\nshort line\n");
  ctx_.listInterfaces = [] {
    return Result<std::vector<PlatformInterface>>(fail("route ip+net: no such device"));
  };
  const Netstat n = getNetstatStatistics(ctx_, NetstatConfig{"true"});
  ASSERT_TRUE(n.Ports.has_value());
  EXPECT_EQ(n.Ports->size(), 5u);
  EXPECT_EQ(n.KernelRoutes, std::vector<FormattedKernelRoutes>{});  // empty, not null
  EXPECT_EQ(n.NetworkInterfaces, std::vector<FormattedInterfaces>{});
  const std::string dir = root_.path().string();
  EXPECT_THAT(
      drainSendDataLog(),
      ElementsAre(SendDataLog{1000, "netstat: not enough fields: 2, [short line]"},
                  SendDataLog{1000, "open " + dir + "/net/tcp6: no such file or directory"},
                  SendDataLog{1000, "open " + dir + "/net/route: no such file or directory"},
                  SendDataLog{1000, "route ip+net: no such device"},
                  SendDataLog{1000, "route ip+net: no such device"}));

  // No table with an entry: the list is null.
  for (const char* t : {"tcp", "udp", "udp6"}) std::filesystem::remove(root_.path() / "net" / t);
  EXPECT_FALSE(getNetstatStatistics(ctx_, NetstatConfig{"true"}).Ports.has_value());
}

// This host: a socket the test itself listens on is found with this process as its owner.
TEST(NetstatLive, OwnListenerIsFound) {
  testing::ScopedSettings scoped;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const CollectionContext host = realCollectionContext();
  const Netstat n = getNetstatStatistics(host, NetstatConfig{"true"});
  ::close(fd);
  ASSERT_TRUE(n.Ports.has_value());
  const auto it =
      std::ranges::find(*n.Ports, ntohs(addr.sin_port), &FormattedSockTabEntry::LocalPort);
  ASSERT_NE(it, n.Ports->end());
  EXPECT_EQ(it->LocalAddress, "127.0.0.1");
  EXPECT_EQ(it->Pid, ::getpid());
  EXPECT_EQ(it->User, processUserName(host, ::getpid()));
  EXPECT_FALSE(it->User.empty());
  EXPECT_EQ(it->ProgramName,
            testing::readFile("/proc/self/comm").substr(0, it->ProgramName.size()));
  EXPECT_FALSE(it->ProgramName.empty());
  // The loopback interface is always there, with its flags.
  ASSERT_TRUE(n.NetworkInterfaces.has_value());
  const auto lo = std::ranges::find(*n.NetworkInterfaces, "lo", &FormattedInterfaces::Name);
  ASSERT_NE(lo, n.NetworkInterfaces->end());
  EXPECT_THAT(lo->Flg, ::testing::HasSubstr("loopback"));
  drainSendDataLog();
}

}  // namespace
}  // namespace corvanel
