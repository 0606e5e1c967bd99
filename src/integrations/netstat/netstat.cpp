// Parsers of the socket, route and interface tables, and their text forms.
#include "integrations/netstat/netstat.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/numbers.h"
#include "base/text_lines.h"

namespace corvanel {
namespace {

// Turns the text of the kernel's socket, route and interface tables into records. The table
// parsers cut text into lines and fields, and hexadecimal address words become bytes that
// ipToString prints. Socket entries leave parseSocketTab without a process; the caller fills that
// in before osFormatSocks, which otherwise leaves program, pid and user at their defaults. The
// functions share no state, and the results own copies of their strings. A malformed line can fail
// a whole socket table, while the route and interface parsers only drop it.
std::string_view beforeHash(std::string_view line) { return line.substr(0, line.find('#')); }

// Hexadecimal digits only, at most `bits` bits.
Result<std::uint64_t> parseHex(std::string_view text, int bits) {
  // from_chars stops quietly at the first character it can't read, so "12x" would pass as 0x12
  // without this check over the whole text.
  const bool allHex = std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (text.empty() || !allHex) return fail("parsing \"" + std::string(text) + "\": invalid syntax");
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The width is tested before the shift because shifting a 64-bit value by 64 is undefined. With
  // bits = 16, "1FFFF" leaves 1 after the shift and is refused.
  if (ec == std::errc::result_out_of_range || (bits < 64 && value >> bits != 0)) {
    return fail("parsing \"" + std::string(text) + "\": value out of range");
  }
  return value;
}

std::string joinFields(const std::vector<std::string_view>& f) {
  std::string out = "[";
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ' ';
    out += f[i];
  }
  return out + "]";
}

// Lowest byte first, whatever the byte order of the machine running this: 0x0100007F gives 7F 00
// 00 01, which dotted prints as 127.0.0.1.
void appendWordBytes(std::uint32_t word, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

Result<std::vector<std::uint8_t>> parseIPv4(std::string_view text) {
  // The exact length matters: parseHex alone would take "7F" as a full word and yield 127.0.0.0.
  if (text.size() != 8) return fail("netstat: bad formatted string: " + std::string(text));
  auto word = parseHex(text, 32);
  if (!word) return std::unexpected(word.error());
  std::vector<std::uint8_t> ip;
  appendWordBytes(static_cast<std::uint32_t>(*word), ip);
  return ip;
}

Result<std::vector<std::uint8_t>> parseIPv6(std::string_view text) {
  if (text.size() != 32) return fail("netstat: bad formatted string: " + std::string(text));
  std::vector<std::uint8_t> ip;
  for (std::size_t i = 0; i < 4; ++i) {
    auto word = parseHex(text.substr(i * 8, 8), 32);
    if (!word) return std::unexpected(word.error());
    appendWordBytes(static_cast<std::uint32_t>(*word), ip);
  }
  return ip;
}

// The host's length alone picks the address family. The port is read as an ordinary number with no
// byte swap, so "0CEA" is 3306.
Result<SocketAddress> parseAddr(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return fail("netstat: not enough fields: " + std::string(text));
  }
  const std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  // Anything after a second colon is ignored; without one, find gives npos and the text stays
  // whole.
  portText = portText.substr(0, portText.find(':'));
  Result<std::vector<std::uint8_t>> ip;
  if (host.size() == 8) {
    ip = parseIPv4(host);
  } else if (host.size() == 32) {
    ip = parseIPv6(host);
  } else {
    return fail("netstat: bad formatted string: " + std::string(host));
  }
  if (!ip) return std::unexpected(ip.error());
  auto port = parseHex(portText, 16);
  if (!port) return std::unexpected(port.error());
  return SocketAddress{std::move(*ip), static_cast<std::uint16_t>(*port)};
}

std::optional<std::pair<std::int64_t, std::int64_t>> parseRxTx(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view second = text.substr(colon + 1);
  second = second.substr(0, second.find(':'));
  // The 32-bit limit keeps both values non-negative once they are cast to int64_t.
  auto tx = parseHex(text.substr(0, colon), 32);
  auto rx = parseHex(second, 32);
  if (!tx || !rx) return std::nullopt;
  return std::pair{static_cast<std::int64_t>(*tx), static_cast<std::int64_t>(*rx)};
}

Result<std::vector<SocketTabEntry>> parseSocketTab(std::string_view text,
                                                   const SocketAccept& accept) {
  std::vector<SocketTabEntry> entries;
  const auto all = splitLines(text);
  for (std::size_t n = 1; n < all.size(); ++n) {
    const auto f = splitFields(beforeHash(all[n]));
    if (f.size() < 12) {
      return fail("netstat: not enough fields: " + std::to_string(f.size()) + ", " + joinFields(f));
    }
    auto state = parseHex(f[3], 8);
    if (!state) return std::unexpected(state.error());
    SocketTabEntry e;
    e.State = static_cast<SkState>(*state);
    // Only State is filled in at this point, so accept must not look at anything else. Asking
    // before the addresses are parsed also spares rejected rows that work.
    if (!accept(e)) continue;
    auto local = parseAddr(f[1]);
    auto remote = parseAddr(f[2]);
    if (!local || !remote) continue;
    e.LocalAddr = std::move(*local);
    e.RemoteAddr = std::move(*remote);
    // Unreadable queue sizes don't cost the row; Tx and Rx then stay 0.
    if (const auto q = parseRxTx(f[4])) {
      e.Tx = q->first;
      e.Rx = q->second;
    }
    auto uid = parseU64(f[7]);
    if (!uid || *uid > UINT32_MAX) continue;
    e.UID = static_cast<std::uint32_t>(*uid);
    // Kept as text and not checked to be a number.
    e.Inode = std::string(f[9]);
    entries.push_back(std::move(e));
  }
  return entries;
}

// A length other than 4 or 16 bytes gives "". The mapped form is ten zero bytes, then ff ff, then
// the four IPv4 bytes.
std::string ipToString(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) return dotted(ip.data());
  if (ip.size() != 16) return "";
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                      ip[10] == 0xff && ip[11] == 0xff;
  if (mapped) return dotted(ip.data() + 12);
  std::array<unsigned, 8> group{};
  for (std::size_t i = 0; i < 8; ++i) group[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  // The longest run of at least two zero groups (the first of equal runs) becomes "::".
  int bestStart = -1;
  // Starting at 1 means a lone zero group never beats it and is printed as "0". bestStart then
  // stays -1, which no index equals.
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (group[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group[static_cast<std::size_t>(j)] == 0) ++j;
    // Strictly greater, so the first of two equal runs is kept.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Lands on the run's last group, and the loop's ++i steps past it. For 2001:db8::1 the run
      // starts at 2 with length 5, so i goes 2, 6, 7.
      i += bestLen - 1;
      continue;
    }
    // No separator at the start or straight after "::", which would otherwise grow a third colon.
    if (!out.empty() && out.back() != ':') out += ':';
    // A group has at most four hex digits, so buf can't overflow and the error code needs no
    // check.
    const auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, group[static_cast<std::size_t>(i)], 16);
    out.append(buf, end);
  }
  return out;
}

std::string getProcName(std::string_view stat) {
  const auto open = stat.find('(');
  // Searching from the end copes with names that contain parentheses themselves: "42 (a) b) S"
  // gives "a) b".
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return std::string(stat.substr(open + 1, close - open - 1));
}

std::vector<FormattedSockTabEntry> osFormatSocks(const std::vector<SocketTabEntry>& entries,
                                                 std::string_view proto,
                                                 std::string_view networkProtocol,
                                                 const std::function<std::string(int)>& userOf) {
  std::vector<FormattedSockTabEntry> out;
  out.reserve(entries.size());
  // Remembers each pid's user for this call, so userOf runs once per process however many sockets
  // it holds. An empty answer is remembered too.
  std::map<int, std::string> users;
  for (const SocketTabEntry& e : entries) {
    FormattedSockTabEntry f;
    f.Proto = std::string(proto);
    f.RecvQ = e.Rx;
    f.SendQ = e.Tx;
    if (e.LocalAddr) {
      f.LocalAddress = ipToString(e.LocalAddr->IP);
      f.LocalPort = e.LocalAddr->Port;
    }
    if (e.RemoteAddr) {
      f.ForeignAddress = ipToString(e.RemoteAddr->IP);
      f.ForeignPort = e.RemoteAddr->Port;
    }
    f.Inode = e.Inode;
    f.NetworkProtocol = std::string(networkProtocol);
    if (e.Process) {
      f.ProgramName = e.Process->Name;
      f.Pid = e.Process->Pid;
      auto it = users.find(e.Process->Pid);
      if (it == users.end()) it = users.emplace(e.Process->Pid, userOf(e.Process->Pid)).first;
      f.User = it->second;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string routeFlagTranslate(std::uint32_t flags) {
  // Letters come out in the order of this table, not by bit value: 0x10041 gives "Udu". Bits
  // without a row, such as 0x200, add nothing.
  static constexpr std::pair<std::uint32_t, char> kLetters[] = {
      {0x1, 'U'},      {0x2, 'G'},       {0x4, 'H'},       {0x8, 'R'},       {0x10, 'D'},
      {0x20, 'M'},     {0x10000, 'd'},   {0x20000, 'a'},   {0x40000, 'c'},   {0x200000, 'o'},
      {0x400000, 'e'}, {0x1000000, 'c'}, {0x2000000, 'f'}, {0x4000000, 'p'}, {0x80000000, 'l'},
      {0x40, 'u'},     {0x80, 'w'},      {0x100, 'i'},     {0x400, 'n'},
  };
  std::string out;
  for (const auto& [bit, letter] : kLetters) {
    if ((flags & bit) != 0) out += letter;
  }
  return out;
}

// Bad rows are skipped one by one, so no path here returns an error; a table without usable rows
// gives an empty list.
Result<std::vector<FormattedKernelRoutes>> parseRouteTab(std::string_view text) {
  std::vector<FormattedKernelRoutes> routes;
  const auto all = splitLines(text);
  for (std::size_t n = 1; n < all.size(); ++n) {
    const auto f = splitFields(beforeHash(all[n]));
    if (f.size() < 11) continue;
    auto destination = parseIPv4(f[1]);
    auto gateway = parseIPv4(f[2]);
    auto flags = parseHex(f[3], 32);
    auto genmask = parseIPv4(f[7]);
    auto mss = parseI64(f[8]);
    auto window = parseI64(f[9]);
    auto irtt = parseI64(f[10]);
    // Everything is parsed first and checked once here; the dereferences below rely on it.
    if (!destination || !gateway || !flags || !genmask || !mss || !window || !irtt) continue;
    FormattedKernelRoutes r;
    r.Iface = std::string(f[0]);
    r.Destination = ipToString(*destination);
    r.Gateway = ipToString(*gateway);
    r.Flags = routeFlagTranslate(static_cast<std::uint32_t>(*flags));
    r.Genmask = ipToString(*genmask);
    r.Mss = *mss;
    r.Window = *window;
    r.Irtt = *irtt;
    routes.push_back(std::move(r));
  }
  return routes;
}

std::string interfaceFlagsText(unsigned flags) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {PlatformInterface::kUp, "up"},
      {PlatformInterface::kBroadcast, "broadcast"},
      {PlatformInterface::kLoopback, "loopback"},
      {PlatformInterface::kPointToPoint, "pointtopoint"},
      {PlatformInterface::kMulticast, "multicast"},
      {PlatformInterface::kRunning, "running"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  // Also "0" when the only bits set are ones without a name, such as 64.
  return out.empty() ? "0" : out;
}

std::vector<FormattedInterfaces> parseInterfaceTab(std::string_view text,
                                                   const std::vector<PlatformInterface>& known) {
  std::vector<FormattedInterfaces> out;
  const auto all = splitLines(text);
  // Two heading lines here, where the other tables have one.
  for (std::size_t n = 2; n < all.size(); ++n) {
    const std::string_view line = beforeHash(all[n]);
    // The name is cut off at the colon before splitting on blanks, because a wide counter can
    // touch it, as in "eth0:123".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto counters = splitFields(line.substr(colon + 1));
    if (counters.size() < 16) continue;
    std::array<std::int64_t, 16> c{};
    bool ok = true;
    for (std::size_t i = 0; i < 16 && ok; ++i) {
      auto v = parseU64(counters[i]);
      ok = v.has_value();
      // The payload's counters are signed 64-bit; a kernel counter past that range cannot be
      // sent truthfully, so it is sent as the largest value rather than as a negative one.
      if (ok) c[i] = *v > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(*v);
    }
    // One unreadable counter drops the whole row, so no partly filled record goes out.
    if (!ok) continue;
    FormattedInterfaces f;
    // Removes the blanks that pad the name; the lookup in known needs an exact match.
    for (const char ch : line.substr(0, colon)) {
      if (ch != ' ' && ch != '\t') f.Name += ch;
    }
    // Receive counters start at index 0 and transmit counters at 8, so each Tx index is its Rx
    // partner plus 8. The byte totals at 0 and 8 are not used.
    f.RxOk = c[1];
    f.RxErr = c[2];
    f.RxDrp = c[3];
    f.RxOvr = c[4];
    f.TxOk = c[9];
    f.TxErr = c[10];
    f.TxDrp = c[11];
    f.TxOvr = c[12];
    // The first entry wins if a name occurs twice. A known interface without named flags shows
    // "0", which sets it apart from an unknown one with "".
    const auto it = std::ranges::find(known, f.Name, &PlatformInterface::Name);
    if (it != known.end()) {
      f.Mtu = it->Mtu;
      f.Flg = interfaceFlagsText(it->Flags);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace corvanel
