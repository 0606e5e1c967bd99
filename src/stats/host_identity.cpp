/*
 * Reads the kernel's host name and builds the list of interface addresses worth reporting.
 * Addresses flow from getifaddrs, through grouping by interface index and CIDR formatting, into a
 * filter that drops those in non-public networks. The filter takes its interfaces as an argument,
 * so it works on any given list without touching the host. Failures are recorded and end as an
 * empty name or nullopt.
 */
#include "stats/host_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <map>

#include "base/console.h"
#include "base/error.h"
#include "base/functions.h"
#include "base/send_data_log.h"
#include "base/settings.h"

namespace corvanel {
namespace {

constexpr std::uint32_t kTypeIdNetwork = 1015;

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const auto* bytes = mask->sa_family == AF_INET
                          ? reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const int len = mask->sa_family == AF_INET ? 4 : 16;
  int bits = 0;
  for (int i = 0; i < len; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

Result<std::vector<InterfaceAddresses>> listInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return sysFail("getifaddrs", "", errno);
  // Interfaces in index order, each with its addresses in the order the system gives them.
  std::map<unsigned, InterfaceAddresses> byIndex;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address appears with a null ifa_addr, so this test must come before
    // the family is read.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = family == AF_INET
                           ? static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                           : static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, addr, text, sizeof text) == nullptr) continue;
    const unsigned index = ::if_nametoindex(it->ifa_name);
    // getifaddrs gives one node per address, so the map gathers an interface's nodes in one entry.
    // Index 0 means the look-up failed; UINT_MAX sorts such an entry last.
    auto& entry = byIndex[index == 0 ? UINT_MAX : index];
    entry.name = it->ifa_name;
    entry.cidrs.push_back(std::string(text) + "/" + std::to_string(prefixLength(it->ifa_netmask)));
  }
  ::freeifaddrs(list);
  std::vector<InterfaceAddresses> out;
  for (auto& [index, entry] : byIndex) out.push_back(std::move(entry));
  return out;
}

}  // namespace

std::string hostname() {
  // The zeroed buffer and the size one short keep the text terminated even if gethostname
  // truncates it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    reportFailure("Unable to get hostname: " + errnoText(errno), kTypeIdPidFile);
    return "";
  }
  return buf;
}

std::optional<std::vector<std::string>> reportableAddresses(
    const std::vector<InterfaceAddresses>& interfaces, bool developmentEnvironment) {
  // With no networks to compare against, nothing below counts as hidden.
  const std::vector<IpNet> nets =
      developmentEnvironment ? std::vector<IpNet>{} : getNotMartianIpNets();
  std::vector<std::string> out;
  for (const auto& iface : interfaces) {
    for (const auto& cidr : iface.cidrs) {
      const std::size_t slash = cidr.find('/');
      const auto address = parseIpAddress(cidr.substr(0, slash));
      if (slash == std::string::npos || !address || !parseIpNet(cidr)) {
        reportFailure("Unable to Parse CIDR: invalid CIDR address: " + cidr, kTypeIdNetwork);
        continue;
      }
      const bool hidden = std::any_of(nets.begin(), nets.end(),
                                      [&](const IpNet& net) { return net.contains(*address); });
      if (!hidden) out.push_back(cidr.substr(0, slash));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> ipAddresses() {
  auto interfaces = listInterfaceAddresses();
  if (!interfaces) {
    reportFailure("Unable to get network interfaces: " + interfaces.error().message,
                  kTypeIdNetwork);
    return std::nullopt;
  }
  const Settings& s = settings();
  return reportableAddresses(*interfaces, s.appEnv == "localRemote" || s.devEnv == "docker");
}

}  // namespace corvanel
