// Proxy choice from the environment. libcurl's own reading ignores the upper-case HTTP_PROXY
// and proxies loopback addresses, so the agent decides and hands libcurl the result.
#include "base/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace corvanel {
namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string envValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address is the IPv4 address for every comparison made here.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(kMapped, kMapped + 12, ip.bytes.begin())) {
      IpAddress v4;
      v4.family = AF_INET;
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
      return v4;
    }
    return ip;
  }
  return std::nullopt;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string name = lowerAscii(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  const auto ip = parseIp(name);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

namespace {

bool prefixMatches(const IpAddress& a, const IpAddress& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry: "*", an IP, a CIDR block, or a domain ("example.com", ".example.com" and
// "*.example.com" all cover example.com's subdomains), each optionally with ":port".
bool noProxyEntryMatches(std::string entry, const std::string& host, int port) {
  if (entry == "*") return true;
  std::optional<int> entryPort;
  // A port suffix, unless the entry is a bare IPv6 address (several colons, no brackets).
  if (const auto colon = entry.rfind(':'); colon != std::string::npos &&
                                           (entry.find(':') == colon || entry.front() == '[') &&
                                           entry.find(']', colon) == std::string::npos) {
    const std::string portText = entry.substr(colon + 1);
    if (portText.empty() || portText.find_first_not_of("0123456789") != std::string::npos ||
        portText.size() > 5) {
      return false;
    }
    entryPort = std::stoi(portText);
    entry.erase(colon);
  }
  if (entryPort && *entryPort != port) return false;
  const auto hostIp = parseIp(host);
  if (const auto slash = entry.find('/'); slash != std::string::npos) {
    const auto net = parseIp(entry.substr(0, slash));
    const std::string bitsText = entry.substr(slash + 1);
    if (!net || !hostIp || net->family != hostIp->family || bitsText.empty() ||
        bitsText.size() > 3 || bitsText.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const int bits = std::stoi(bitsText);
    if (bits > (net->family == AF_INET ? 32 : 128)) return false;
    return prefixMatches(*net, *hostIp, bits);
  }
  if (const auto ip = parseIp(entry)) {
    return hostIp && ip->family == hostIp->family && ip->bytes == hostIp->bytes;
  }
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with(".")) entry.erase(0, 1);
  if (entry.empty()) return false;
  return host == entry || host.ends_with("." + entry);
}

bool noProxyMatches(std::string_view list, std::string_view host, int port) {
  std::string name = lowerAscii(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = lowerAscii(trimBlanks(list.substr(start, end - start)));
    if (!entry.empty() && noProxyEntryMatches(entry, name, port)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string proxyForUrl(std::string_view scheme, std::string_view host, int port) {
  if (isLoopbackHost(host)) return {};
  const std::string lower = lowerAscii(scheme);
  std::string proxy;
  if (lower == "http") proxy = envValue("HTTP_PROXY", "http_proxy");
  if (lower == "https") proxy = envValue("HTTPS_PROXY", "https_proxy");
  if (proxy.empty()) return {};
  if (noProxyMatches(envValue("NO_PROXY", "no_proxy"), host, port)) return {};
  return proxy;
}

}  // namespace corvanel
