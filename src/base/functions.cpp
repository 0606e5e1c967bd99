// Small helpers shared by collectors and integrations: size texts, the non-public network
// table, the pseudo-disk filter, stringToInt, the tail of a file and the top-N of a map.
#include "base/functions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/console.h"
#include "base/fd.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "base/text_lines.h"

namespace corvanel {
namespace {

constexpr std::array<std::string_view, 36> kNotMartianNets = {
    "0.0.0.0/8",       "10.0.0.0/8",
    "100.64.0.0/10",   "127.0.0.0/8",
    "169.254.0.0/16",  "172.16.0.0/12",
    "192.0.0.0/24",    "192.0.2.0/24",
    "192.168.0.0/16",  "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24",
    "224.0.0.0/3",     "::/0",
    "::/96",           "::/128",
    "::1/128",         "::224.0.0.0/100",
    "::127.0.0.0/104", "::0.0.0.0/104",
    "::255.0.0.0/104", "0000::/8",
    "0200::/7",        "3ffe::/16",
    "2001:db8::/32",   "2002:e000::/20",
    "2002:7f00::/24",  "2002:0000::/24",
    "2002:ff00::/24",  "2002:0a00::/24",
    "2002:ac10::/28",  "2002:c0a8::/32",
    "fc00::/7",        "fe80::/10",
    "fec0::/10",       "ff00::/8",
};

constexpr std::size_t kTailBytes = 1000;
// A file that keeps growing while it is read must not grow our buffer without end.
constexpr std::size_t kTailReadCap = std::size_t{16} << 20;

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address is in the 4 bytes after them.
constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// inet_pton wants all four decimal parts, so "10.1" is refused. The address fills only the first 4
// bytes.
std::optional<IpAddress> parseV4(const std::string& text) {
  IpAddress a;
  a.v4 = true;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// v4 keeps its default here; contains and text tell the families apart by that flag alone.
std::optional<IpAddress> parseV6(const std::string& text) {
  IpAddress a;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

}  // namespace

// The match is unanchored but the unit must touch the number: "Size: 1.5kb" gives 1536, "5 KB"
// gives 0. Since 0 also stands for every failure, a caller cannot tell a bad text from a real
// zero.
std::uint64_t sizeHumanReadableToBytes(std::string_view text) {
  // "|" inside the class is a literal bar, so "5KB|" reads the unit "KB|" and gives 0.
  static const RE2 kSize(R"((\d+(?:\.\d+)?)+([a-z|A-Z]+))");
  std::string number;
  std::string unit;
  if (!RE2::PartialMatch(text, kSize, &number, &unit)) return 0;

  // Single precision on purpose: "1.1GB" must give 1181116032, not 1181116006. from_chars
  // rounds like strtof but does not depend on the locale.
  float value = 0;
  const auto res = std::from_chars(number.data(), number.data() + number.size(), value);
  if (res.ec != std::errc() || res.ptr != number.data() + number.size()) return 0;

  // The position is the power of 1024, so the order matters: "MB" is at 2, and "1.5MB" gives 1.5 *
  // 1048576 = 1572864.
  static constexpr std::array<std::string_view, 9> kUnits = {"B",  "KB", "MB", "GB", "TB",
                                                             "PB", "EB", "ZB", "YB"};
  for (char& c : unit) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::size_t exp = 0; exp < kUnits.size(); ++exp) {
    if (unit != kUnits[exp]) continue;
    const double bytes = static_cast<double>(value) * std::pow(1024.0, static_cast<double>(exp));
    // 2^64 and above has no uint64 value (the conversion would be undefined).
    if (!(bytes < 18446744073709551616.0)) return 0;
    // The fraction of a byte is dropped: "1.5B" gives 1.
    return static_cast<std::uint64_t>(bytes);
  }
  return 0;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));
  if (s.find(':') == std::string::npos) return parseV4(s);
  std::optional<IpAddress> a = parseV6(s);
  if (a && std::memcmp(a->bytes.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
    IpAddress v4;
    v4.v4 = true;
    std::memcpy(v4.bytes.data(), a->bytes.data() + 12, 4);
    return v4;
  }
  return a;
}

bool IpNet::contains(const IpAddress& address) const {
  if (address.v4 != network.v4) return false;
  const int full = prefixLength / 8;
  if (std::memcmp(address.bytes.data(), network.bytes.data(), static_cast<std::size_t>(full)) !=
      0) {
    return false;
  }
  const int rest = prefixLength % 8;
  // Needed for more than speed: with /32 or /128 no address byte is left, and for /128 the index
  // below would be 16, past the end of an IPv6 address.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (address.bytes[full] & mask) == (network.bytes[full] & mask);
}

// The address comes out in inet_ntop's short form, which may differ from the table's spelling:
// 0000::/8 reads back as ::/8.
std::string IpNet::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(network.v4 ? AF_INET : AF_INET6, network.bytes.data(), buf, sizeof buf) ==
      nullptr) {
    return "";
  }
  return std::string(buf) + "/" + std::to_string(prefixLength);
}

std::optional<IpNet> parseIpNet(std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string addressText(cidr.substr(0, slash));
  const bool v6 = addressText.find(':') != std::string::npos;
  // Not parseIpAddress: a table entry's family is how it is written, never mapped to IPv4.
  std::optional<IpAddress> address = v6 ? parseV6(addressText) : parseV4(addressText);
  const std::string_view lengthText = cidr.substr(slash + 1);
  int length = -1;
  const auto res =
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  const int maxLength = v6 ? 128 : 32;
  // from_chars accepts a minus sign and stops quietly at the first non-digit, hence the range
  // check and the test that the whole length was consumed.
  if (!address || lengthText.empty() || res.ec != std::errc() ||
      res.ptr != lengthText.data() + lengthText.size() || length < 0 || length > maxLength) {
    return std::nullopt;
  }
  IpNet net{*address, length};
  // Clear the host bits.
  for (int bit = length; bit < maxLength; ++bit) {
    net.network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return net;
}

std::vector<IpNet> getNotMartianIpNets() {
  std::vector<IpNet> nets;
  nets.reserve(kNotMartianNets.size());
  for (std::string_view entry : kNotMartianNets) {
    // Every entry is a constant above and parses; the unit test checks all 36.
    if (std::optional<IpNet> net = parseIpNet(entry)) nets.push_back(*net);
  }
  return nets;
}

// The table is parsed once, on the first call. Text that is not an address gives false, just like
// an address outside every network.
bool isInNotMartianNets(std::string_view ipText) {
  static const std::vector<IpNet> kNets = getNotMartianIpNets();
  const std::optional<IpAddress> address = parseIpAddress(ipText);
  if (!address) return false;
  for (const IpNet& net : kNets) {
    if (net.contains(*address)) return true;
  }
  return false;
}

// Markers match anywhere in the name and are case-sensitive, so "/dev/loop0" and any path
// containing "snapshot" are both filtered.
bool diskShouldBeFiltered(std::string_view device) {
  for (std::string_view marker : {"/loop", "overlay", "snap", "/proc"}) {
    if (device.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// A failure is both reported under the label and returned, with 0 as the value, so the flag must
// be checked before the number is used.
IntConversion stringToInt(std::string_view text, std::string_view label, std::uint32_t typeId) {
  Result<std::int64_t> parsed = parseI64(text);
  if (parsed) return {true, *parsed, std::nullopt};
  std::string line(label);
  line.append(": ").append(parsed.error().message);
  reportFailure(line, typeId);
  return {false, 0, parsed.error()};
}

// Reading starts at a byte offset, not at a line start, so in a file longer than kTailBytes the
// first element may be the end of a cut line.
Result<std::vector<std::string>> lastLines(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sysFail("open", path, errno);

  const off_t size = st.st_size;
  // A file of 2500 bytes is read from 1500, one of 1000 or fewer from 0.
  off_t offset = size > static_cast<off_t>(kTailBytes) ? size - static_cast<off_t>(kTailBytes) : 0;
  std::string content;
  char buf[4096];
  while (content.size() < kTailReadCap) {
    // Reading goes on to the end of the file rather than to the size stat gave, so lines appended
    // meanwhile are included.
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("read", path, errno);
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }

  std::vector<std::string> lines;
  for (std::string_view line : splitLines(content)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

// Returns up to n entries, largest value first, with one name per distinct value: {a:5, b:5, c:3}
// with n = 2 gives a and c.
std::vector<StringFloat> sortMap(const std::map<std::string, double>& values, std::size_t n) {
  // Walking names in ascending order and never overwriting keeps the smallest name per value.
  std::map<double, const std::string*> byValue;
  for (const auto& [name, value] : values) {
    // NaN has no place in the map's ordering and would break its look-ups. The stored pointers
    // refer to keys of values, which outlives byValue.
    if (!std::isnan(value)) byValue.emplace(value, &name);
  }
  std::vector<StringFloat> out;
  for (auto it = byValue.rbegin(); it != byValue.rend() && out.size() < n; ++it) {
    out.push_back({*it->second, it->first});
  }
  return out;
}

}  // namespace corvanel
