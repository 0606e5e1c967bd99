// The collection pass. Host collectors first, in the order the document lists them; then one
// entry per integration: exists (a command on the search path or a name in the software list),
// config read and configured, quick test, collector. Failures never stop the pass: each collector
// records its own, and the pass hands all of them over in "log".
#include "agent/collection_pass.h"

#include <algorithm>

#include "agent/agent_status.h"
#include "base/command_hooks.h"
#include "base/send_data_log.h"
#include "integrations/registry.h"
#include "stats/host_collectors.h"
#include "stats/host_identity.h"

namespace corvanel {
namespace {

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
  st.Exists = existsFlag(e, data);
  const auto config = readIntegrationConfigFile(e.configFile);
  if (!config) {
    st.ConfigStatus = config.error().message == "missing" ? 0 : 2;
    return st;
  }
  if (!isConfigured(e.configured, *config)) return st;
  st.ConfigStatus = 1;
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
  data.Description.Cpu.ModelName = cpuModelName();
  data.Description.Cpu.Total = cpuCount();
  data.Description.Hostname = hostname();
  data.Description.Os = osInfo();
  data.Description.Uptime = uptime();
  data.Description.Timezone = timezone();
  data.Description.Type = osName();

  data.Statistics.CpuLoadAverage = cpuLoadAverage();
  data.Statistics.CpuUsage = cpuUsage();
  data.Statistics.MemoryUsage = memoryUsage();
  data.Statistics.DiskUsage = diskUsage();
  // One sampling window (first readings, one wait, second readings) serves all three.
  const ThroughputWindow window = sampleThroughput();
  data.Statistics.DiskIO = diskIO(window);
  data.Statistics.NestedDiskIO = nestedDiskIO(window);
  data.Statistics.Network = networkUsage(window);

  // One reading of every process serves both top-five lists and the full list.
  ProcessSnapshot processes = readProcesses();
  consumers("CPU", processes, data.Processes);
  consumers("Memory", processes, data.Processes);

  data.Ips = ipAddresses();
  data.Services = getServices();
  // Before the full list takes the records over.
  if (collectionHooks().commandFound("ps")) data.Softwares = detectCommonSoftwares(processes);
  data.AllProcesses = getAllProcesses(std::move(processes));

  collectIntegrations(data);

  data.Log = drainSendDataLog();
  return data;
}

}  // namespace corvanel
