// The host's name and its reportable addresses: what registration sends and the payload's
// "description"."hostname" and "ips" carry. Addresses come from getifaddrs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvanel {

// The kernel's host name; "" after printing and recording a failure (type 1990).
std::string hostname();

// One interface and its addresses in CIDR text ("192.0.2.7/24", "fe80::1/64"), in the order
// the system lists them.
struct InterfaceAddresses {
  std::string name;
  std::vector<std::string> cidrs;
};

// Keeps the addresses outside the non-public networks (all of them in a development
// environment), each without its prefix length; nullopt (sent as null) when none qualifies.
// An unparsable CIDR text is recorded (type 1015) and left out.
std::optional<std::vector<std::string>> reportableAddresses(
    const std::vector<InterfaceAddresses>& interfaces, bool developmentEnvironment);

// reportableAddresses over this host's interfaces; the development environments (appEnv
// "localRemote", devEnv "docker") report every address, loopback included.
std::optional<std::vector<std::string>> ipAddresses();

}  // namespace corvanel
