// Registration: checks the account API key at the core, sends this server's addresses, host
// name and the operator's preferences, and stores the identity the core hands back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvanel {

struct Preferences {
  std::string Group, SubGroup, Notification;
  std::string AutoDiscovery, AutoTrigger, AutoUpdate;
  std::string ModulePing, ModuleHttp, ModuleDns, ModuleFtp, ModuleSmtp, ModuleImap, ModulePop3;
  std::string Ipv4, Ipv6, Heartbeat;
};

struct deviceInfo {
  std::optional<std::vector<std::string>> IPs;  // null when no address qualifies
  std::string Hostname;
  Preferences Prefs;
  int Platform = 0;
  std::int64_t Region = 0;
};

// The registration body, members in the service's order.
std::string encodeDeviceInfo(const deviceInfo& info);

// `validateApiKey`: "" when the core accepts the key, otherwise the message to show.
std::string validateApiKey(const std::string& apiKey);

// `addDevice`: registers and prints progress and outcome. True once the new identity is stored.
bool addDevice(const std::string& apiKey, std::int64_t region, const Preferences& preferences);

}  // namespace corvanel
