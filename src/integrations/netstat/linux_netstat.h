// The Netstat collector: listening sockets with their owning processes, the IPv4 routing table
// and the interface counters, all read from the process file system under the context's paths;
// the interfaces' MTU and flags come from the context's interface list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "integrations/netstat/netstat.h"
#include "stats/collection_context.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdNetstat = 1000;

inline constexpr std::string_view netstatIntegrationConfigFile = "netstat_integration.conf";

// The config file's one field: it has no settings.
struct NetstatConfig {
  std::string Enabled;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<NetstatConfig> parseNetstatConfigFile();

// The four socket tables in order (tcp, udp, tcp6, udp6) with owners attached; absent when no
// table yields an entry. A table that cannot be read or parsed is logged (type 1000) and skipped.
List<FormattedSockTabEntry> DiscoverAllSocks(const CollectionContext& ctx,
                                             const SocketAccept& accept);

// Attaches to every entry the process holding its socket, in one scan of <proc>/<pid>/fd.
// Processes are visited in the text order of their pids and a later holder replaces an earlier
// one; processes whose descriptors or stat cannot be read leave their sockets unmatched.
void extractProcInfo(const CollectionContext& ctx, std::vector<SocketTabEntry*>& entries);

// The name of the real user of a process ("" when the process or the user is unknown).
std::string processUserName(const CollectionContext& ctx, int pid);

// Never absent: a failure is logged (type 1000) and gives an empty list.
List<FormattedKernelRoutes> DiscoverRoutes(const CollectionContext& ctx);
List<FormattedInterfaces> DiscoverInterfaces(const CollectionContext& ctx);

// The collector (the config only says it is set up).
Netstat getNetstatStatistics(const CollectionContext& ctx, const NetstatConfig& config);

}  // namespace corvanel
