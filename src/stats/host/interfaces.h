// The host's network interfaces as the kernel lists them (if_nameindex), with each one's MTU and
// flags (SIOCGIFMTU, SIOCGIFFLAGS on a datagram socket).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvanel {

// An entry of the platform's interface list.
struct PlatformInterface {
  enum Flag : unsigned {
    kUp = 1,
    kBroadcast = 2,
    kLoopback = 4,
    kPointToPoint = 8,
    kMulticast = 16,
    kRunning = 32,
  };
  std::string Name;
  std::int64_t Mtu = 0;
  unsigned Flags = 0;
};

// Every interface in the kernel's order; an interface whose MTU or flags cannot be asked keeps
// 0 for it. Fails when the list or the socket cannot be had.
[[nodiscard]] Result<std::vector<PlatformInterface>> listPlatformInterfaces();

}  // namespace corvanel
