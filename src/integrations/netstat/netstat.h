// Parsers and formatting of the kernel's socket, route and interface tables ("/proc/net/tcp",
// "tcp6", "udp", "udp6", "route", "dev"). Pure functions over the files' text; reading /proc and
// matching sockets to processes is linux_netstat.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "integrations/netstat/record.h"
#include "stats/host/interfaces.h"

namespace corvanel {

struct SocketAddress {
  std::vector<std::uint8_t> IP;  // 4 or 16 bytes, network order
  std::uint16_t Port = 0;
  bool operator==(const SocketAddress&) const = default;
};

struct Process {
  int Pid = 0;
  std::string Name;
  bool operator==(const Process&) const = default;
};

using SkState = std::uint8_t;
inline constexpr SkState kSocketListen = 0x0A;

struct SocketTabEntry {
  std::string Inode;
  std::optional<SocketAddress> LocalAddr;
  std::optional<SocketAddress> RemoteAddr;
  SkState State = 0;
  std::uint32_t UID = 0;
  std::optional<corvanel::Process> Process;  // absent until matched to an owner
  std::int64_t Tx = 0;
  std::int64_t Rx = 0;
};

// Which entries a socket table keeps; sees only the state.
using SocketAccept = std::function<bool(const SocketTabEntry&)>;

// "0100007F" -> 127.0.0.1: the kernel prints each 32-bit word in host (little-endian) order.
[[nodiscard]] Result<std::vector<std::uint8_t>> parseIPv4(std::string_view text);
// Four such words.
[[nodiscard]] Result<std::vector<std::uint8_t>> parseIPv6(std::string_view text);
// "0100007F:0CEA": address (8 or 32 hex digits) and hexadecimal port.
[[nodiscard]] Result<SocketAddress> parseAddr(std::string_view text);
// "tx:rx" in hexadecimal; nullopt when either part does not read.
std::optional<std::pair<std::int64_t, std::int64_t>> parseRxTx(std::string_view text);

// The table's entries that `accept` keeps, in file order. A line with fewer than 12 fields or a
// bad state fails the whole table; a line with a bad address or user id is dropped.
[[nodiscard]] Result<std::vector<SocketTabEntry>> parseSocketTab(std::string_view text,
                                                                 const SocketAccept& accept);

// Dotted IPv4; IPv6 in its shortest form, an IPv4-mapped address as dotted IPv4.
std::string ipToString(const std::vector<std::uint8_t>& ip);

// The process name inside a stat file's "(...)": between the first "(" and the last ")".
std::string getProcName(std::string_view stat);

// One formatted row per entry; userOf gives the user name of a pid ("" when unknown).
std::vector<FormattedSockTabEntry> osFormatSocks(const std::vector<SocketTabEntry>& entries,
                                                 std::string_view proto,
                                                 std::string_view networkProtocol,
                                                 const std::function<std::string(int)>& userOf);

// The classic route flag letters ("UG" for 0x0003).
std::string routeFlagTranslate(std::uint32_t flags);
[[nodiscard]] Result<std::vector<FormattedKernelRoutes>> parseRouteTab(std::string_view text);

// "up|broadcast|multicast|running"; "0" when no flag is set.
std::string interfaceFlagsText(unsigned flags);

// "/proc/net/dev" rows joined with the platform's list (unknown names: mtu 0, flg "").
std::vector<FormattedInterfaces> parseInterfaceTab(std::string_view text,
                                                   const std::vector<PlatformInterface>& known);

}  // namespace corvanel
