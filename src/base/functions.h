// Small helpers shared by collectors and integrations: human-readable sizes, the table of
// non-public networks, the pseudo-disk filter, an integer conversion that records its failures
// for the payload, the tail of a file and the top-N of a name-to-number map.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanel {

// "1.5GB" -> 1610612736. The first (leftmost) run of the form digits[.digits]... followed by
// letters is read: the last number before the letters, as a 32-bit float, times 1024 to the
// power of the unit (B, KB, MB, GB, TB, PB, EB, ZB, YB, any letter case). Gives 0 when nothing
// matches, the unit is unknown ("GiB", "KB|"), the number is out of float range, or the product
// is 2^64 or more.
std::uint64_t sizeHumanReadableToBytes(std::string_view text);

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as IPv4.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first 4 bytes
  bool v4 = false;
};

// Dotted IPv4 or textual IPv6 (a "%zone" suffix is ignored); nullopt for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// A network in prefix notation, host bits cleared.
struct IpNet {
  IpAddress network;
  int prefixLength = 0;

  // True when `address` has the same family (mapped IPv6 counting as IPv4) and its first
  // prefixLength bits equal the network's.
  bool contains(const IpAddress& address) const;
  // "10.0.0.0/8", "fc00::/7".
  std::string text() const;
};

// "10.1.2.3/8" -> 10.0.0.0/8. A text with ":" is IPv6 ("::224.0.0.0/100" stays IPv6), else
// IPv4; nullopt when the address or the prefix length (0..32, 0..128) is invalid.
std::optional<IpNet> parseIpNet(std::string_view cidr);

// The 36 non-public networks (13 IPv4, then 23 IPv6 including ::/0), in their fixed order.
std::vector<IpNet> getNotMartianIpNets();

// True when ipText is an address inside any of getNotMartianIpNets(): with ::/0 in the table,
// every IPv6 address is. An unparsable text is inside none.
bool isInNotMartianNets(std::string_view ipText);

// True for devices that are not real disks: the name contains "/loop", "overlay", "snap" or
// "/proc" (case-sensitive).
bool diskShouldBeFiltered(std::string_view device);

// Outcome of stringToInt: ok and value on success; on failure ok is false, value 0 and error
// holds the conversion failure (`parsing "12x": invalid syntax`).
struct IntConversion {
  bool ok = false;
  std::int64_t value = 0;
  std::optional<Error> error;
};

// Converts text as a signed 64-bit decimal (optional sign, nothing else). On failure the line
// label + ": " + the failure's text is printed with fmtPrintlnWithTimeVerbose and recorded in
// the send-data log under typeId.
IntConversion stringToInt(std::string_view text, std::string_view label, std::uint32_t typeId);

// The lines of the file's last 1000 bytes, in order, without line ends ("\n" or "\r\n"). The
// first line may be the tail of a longer one; a final line without "\n" is included. Failures:
// "stat PATH: ..." when the size cannot be read, "open PATH: ..." / "read PATH: ...".
[[nodiscard]] Result<std::vector<std::string>> lastLines(const std::string& path);

// One entry of a top-N list. JSON keys "string" and "float".
struct StringFloat {
  std::string String;
  double Float = 0;
  bool operator==(const StringFloat&) const = default;
};

// The at most n entries with the largest values, largest first. Names with equal values
// collapse into one entry carrying the smallest of those names; NaN values are left out.
std::vector<StringFloat> sortMap(const std::map<std::string, double>& values, std::size_t n);

}  // namespace corvanel
