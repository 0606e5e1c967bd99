// Proxy choice from the environment. libcurl's own reading ignores the upper-case HTTP_PROXY
// and proxies loopback addresses, so the agent decides and hands libcurl the result.
#include "base/proxy.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/functions.h"
#include "base/text_lines.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

std::string envValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// An address as a host or a NO_PROXY entry writes it: bracketed IPv6 allowed.
std::optional<IpAddress> parseHostIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  return parseIpAddress(text);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string name = asciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  const auto ip = parseHostIp(name);
  if (!ip) return false;
  if (ip->v4) return ip->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kLoopback6;
}

namespace {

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
  const auto hostIp = parseHostIp(host);
  if (entry.find('/') != std::string::npos) {
    const auto net = parseIpNet(entry);
    return net && hostIp && net->contains(*hostIp);
  }
  if (const auto ip = parseHostIp(entry)) {
    return hostIp && ip->v4 == hostIp->v4 && ip->bytes == hostIp->bytes;
  }
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with(".")) entry.erase(0, 1);
  if (entry.empty()) return false;
  return host == entry || host.ends_with("." + entry);
}

bool noProxyMatches(std::string_view list, std::string_view host, int port) {
  std::string name = asciiLower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = asciiLower(trimBlanks(list.substr(start, end - start)));
    if (!entry.empty() && noProxyEntryMatches(entry, name, port)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string proxyForUrl(std::string_view scheme, std::string_view host, int port) {
  if (isLoopbackHost(host)) return {};
  const std::string lower = asciiLower(scheme);
  std::string proxy;
  if (lower == "http") proxy = envValue("HTTP_PROXY", "http_proxy");
  if (lower == "https") proxy = envValue("HTTPS_PROXY", "https_proxy");
  if (proxy.empty()) return {};
  if (noProxyMatches(envValue("NO_PROXY", "no_proxy"), host, port)) return {};
  return proxy;
}

}  // namespace corvanel
