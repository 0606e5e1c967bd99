// The collection pass. Host collectors first, in the order the document lists them; then one
// entry per integration: exists (a command on the search path or a name in the software list),
// config read and configured, quick test, collector. Failures never stop the pass: each collector
// records its own, and the pass hands all of them over in "log".
#include "agent/collection_pass.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "agent/agent_status.h"
#include "agent/pass_watchdog.h"
#include "base/command_hooks.h"
#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/registry.h"
#include "stats/host_collectors.h"
#include "stats/host_identity.h"

namespace corvanel {
namespace {

// Type id of an integration config file that exists but cannot be read or is refused. Several
// integrations have no type id of their own, so the agent's own area serves them all.
constexpr std::uint32_t kTypeIdIntegrationConfig = 1990;

// A collector run as a named step of the pass (for the watchdog); a step left out gives the
// collector's empty value.
template <class Collector>
auto step(std::string_view name, Collector collector) {
  using R = decltype(collector());
  const PassStep s(name);
  if constexpr (std::is_void_v<R>) {
    if (s.entered()) collector();
  } else {
    if (!s.entered()) return R{};
    return collector();
  }
}

bool softwareListed(const Data& data, std::string_view name) {
  if (!data.Softwares) return false;
  return std::ranges::find(*data.Softwares, name) != data.Softwares->end();
}

std::int64_t existsFlag(const IntegrationRow& e, const Data& data) {
  const CollectionHooks& hooks = collectionHooks();
  switch (e.presence) {
    case Presence::Always:
      return 1;
    case Presence::CommandFound:
      for (std::string_view name : e.names) {
        if (!name.empty() && hooks.commandFound(name)) return 1;
      }
      return 0;
    case Presence::SoftwareListed:
      for (std::string_view name : e.names) {
        if (!name.empty() && softwareListed(data, name)) return 1;
      }
      return 0;
    case Presence::Probe:
      return e.probe != nullptr && e.probe() ? 1 : 0;
  }
  return 0;
}

bool isConfigured(Configured rule, const IntegrationConfig& config) {
  switch (rule) {
    case Configured::Always:
      return true;
    case Configured::EnabledIsTrue:
      return configValue(config, "Enabled") == "true";
    case Configured::UriNotEmpty:
      return !configValue(config, "Uri").empty();
  }
  return false;
}

IntegrationStatus passIntegration(const IntegrationRow& e, Data& data) {
  IntegrationStatus st;
  st.Name = std::string(e.statusName);
  // The integration's own code (its probe, quick test and collector) runs as a pass step under
  // its status name; the other presence rules only look things up.
  st.Exists = e.presence == Presence::Probe
                  ? step(e.statusName, [&] { return existsFlag(e, data); })
                  : existsFlag(e, data);
  const auto config = readIntegrationConfigFile(e.configFile);
  if (!config) {
    st.ConfigStatus = config.error().message == "missing" ? 0 : 2;
    // A file that is there but refused or unreadable (another user's, a link, a FIFO) is said
    // once a pass, on the log and in the payload, so the operator learns why nothing comes.
    if (st.ConfigStatus == 2) {
      fmtPrintlnWithTime(config.error().message);
      appendSendDataLog({kTypeIdIntegrationConfig, config.error().message});
    }
    return st;
  }
  if (!isConfigured(e.configured, *config)) return st;
  st.ConfigStatus = 1;
  const PassStep running(e.statusName);
  if (!running.entered()) return st;
  const bool passed = e.hasNoTest || (e.quickTest != nullptr && e.quickTest(*config));
  if (!passed) return st;
  st.Status = 1;
  if (e.collect != nullptr) e.collect(*config, data);
  return st;
}

}  // namespace

void collectIntegrations(Data& data) {
  std::vector<IntegrationStatus> entries;
  entries.reserve(integrationTable().size());
  for (const IntegrationRow* row : integrationTable()) {
    const IntegrationTimer timer;
    entries.push_back(passIntegration(*row, data));
    timer.record(*row, entries.back());
  }
  data.IntegrationsStatus = std::move(entries);
}

Data getData() {
  Data data;
  // One reading of /proc/cpuinfo serves both.
  const Result<CpuInfo> cpuInfo = step("cpuInfo", readCpuInfo);
  data.Description.Cpu.ModelName = step("cpuModelName", [&] { return cpuModelName(cpuInfo); });
  data.Description.Cpu.Total = step("cpuCount", [&] { return cpuCount(cpuInfo); });
  data.Description.Hostname = step("hostname", hostname);
  data.Description.Os = step("osInfo", osInfo);
  data.Description.Uptime = step("uptime", uptime);
  data.Description.Timezone = step("timezone", timezone);
  data.Description.Type = step("osName", osName);

  data.Statistics.CpuLoadAverage = step("cpuLoadAverage", cpuLoadAverage);
  data.Statistics.CpuUsage = step("cpuUsage", cpuUsage);
  data.Statistics.MemoryUsage = step("memoryUsage", memoryUsage);
  data.Statistics.DiskUsage = step("diskUsage", diskUsage);
  // One sampling window (first readings, one wait, second readings) serves all three.
  const ThroughputWindow window = step("sampleThroughput", sampleThroughput);
  data.Statistics.DiskIO = step("diskIO", [&] { return diskIO(window); });
  data.Statistics.NestedDiskIO = step("nestedDiskIO", [&] { return nestedDiskIO(window); });
  data.Statistics.Network = step("networkUsage", [&] { return networkUsage(window); });

  // One reading of every process serves both top-five lists and the full list.
  ProcessSnapshot processes = step("readProcesses", readProcesses);
  step("consumers", [&] { consumers("CPU", processes, data.Processes); });
  step("consumers", [&] { consumers("Memory", processes, data.Processes); });

  data.Ips = step("ipAddresses", ipAddresses);
  data.Services = step("getServices", getServices);
  // Before the full list takes the records over.
  if (collectionHooks().commandFound("ps")) {
    data.Softwares =
        step("detectCommonSoftwares", [&] { return detectCommonSoftwares(processes); });
  }
  data.AllProcesses =
      step("getAllProcesses", [&] { return getAllProcesses(std::move(processes)); });

  collectIntegrations(data);

  data.Log = takePassLog();
  return data;
}

}  // namespace corvanel
