/*
 * Takes interface names from the kernel's list, queries each by name through one shared socket and
 * translates its flag bits into PlatformInterface's own.
 */
#include "stats/host/interfaces.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fd.h"

namespace corvanel {

Result<std::vector<PlatformInterface>> listPlatformInterfaces() {
  struct IndexFree {
    void operator()(struct if_nameindex* p) const { ::if_freenameindex(p); }
  };
  std::unique_ptr<struct if_nameindex, IndexFree> index(::if_nameindex());
  if (!index) return sysFail("list", "network interfaces", errno);
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return sysFail("socket", "for interface flags", errno);
  std::vector<PlatformInterface> out;
  // The array carries no length: an entry with index 0 and a null name ends it.
  for (const struct if_nameindex* i = index.get(); i->if_index != 0 && i->if_name != nullptr; ++i) {
    PlatformInterface pi;
    pi.Name = i->if_name;
    ifreq req{};
    // Stopping one byte short in the zeroed req keeps the name terminated.
    std::strncpy(req.ifr_name, i->if_name, IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFMTU, &req) == 0) pi.Mtu = req.ifr_mtu;
    // The name is still in req; the flags overwrite the MTU, which shares their storage.
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) == 0) {
      // For example, 0x1043 (up, broadcast, running, multicast) ends as 1 + 2 + 32 + 16 = 51.
      const unsigned f = static_cast<unsigned short>(req.ifr_flags);
      if (f & IFF_UP) pi.Flags |= PlatformInterface::kUp;
      if (f & IFF_BROADCAST) pi.Flags |= PlatformInterface::kBroadcast;
      if (f & IFF_LOOPBACK) pi.Flags |= PlatformInterface::kLoopback;
      if (f & IFF_POINTOPOINT) pi.Flags |= PlatformInterface::kPointToPoint;
      if (f & IFF_MULTICAST) pi.Flags |= PlatformInterface::kMulticast;
      if (f & IFF_RUNNING) pi.Flags |= PlatformInterface::kRunning;
    }
    out.push_back(std::move(pi));
  }
  return out;
}

}  // namespace corvanel
