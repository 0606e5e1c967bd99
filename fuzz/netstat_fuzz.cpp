// The kernel's socket tables (/proc/net/tcp, tcp6, udp, udp6), route table and interface table,
// and the process name taken from a stat file.
#include "fuzz_common.h"
#include "integrations/netstat/netstat.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  if (auto entries = parseSocketTab(text, [](const SocketTabEntry&) { return true; })) {
    for (auto& e : *entries) {
      for (const auto& addr : {e.LocalAddr, e.RemoteAddr}) {
        if (addr) (void)ipToString(addr->IP);
      }
    }
    for (const auto& row :
         osFormatSocks(*entries, "tcp", "ipv4", [](int pid) { return std::to_string(pid); })) {
      fuzz::encodeChecked(row);
    }
  }
  if (auto routes = parseRouteTab(text)) fuzz::encodeChecked(*routes);
  const std::vector<PlatformInterface> known{
      {"lo", 65536, PlatformInterface::kUp | PlatformInterface::kLoopback},
      {"eth0", 1500, PlatformInterface::kUp | PlatformInterface::kRunning}};
  fuzz::encodeChecked(parseInterfaceTab(text, known));
  (void)parseAddr(text);
  (void)parseRxTx(text);
  (void)getProcName(text);
  return 0;
}
