// The collection pass. Host collectors first, in the order the document lists them; then one
// entry per integration: exists (a command on the search path or a name in the software list),
// config read and configured, quick test, collector. The quick tests and collectors run side by
// side, each on a thread of its own under a deadline inside the pass budget; one that runs late
// is reported as such. Failures never stop the pass: each collector records its own, and the
// pass hands all of them over in "log", each integration's together and in table order.
#include "agent/collection_pass.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "agent/pass_watchdog.h"
#include "base/console.h"
#include "base/reused_threads.h"
#include "base/send_data_log.h"
#include "integrations/presence.h"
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

std::int64_t existsFlag(const CollectionContext& ctx, const IntegrationRow& e, const Data& data) {
  return presenceFound(ctx, e, data.Softwares) ? 1 : 0;
}

// One integration's quick test and collector as its job runs them on a thread of its own. The
// job owns all of it until the pass has seen the job return; one given up on keeps it to its
// end, and nothing of it reaches the pass.
struct IntegrationRun {
  CollectionContext ctx;  // its own copy: a late job may outlive the pass's
  IntegrationConfig config;
  bool passed = false;
  std::string quickTestReason;  // why the quick test failed, when it said
  Data record;                  // only the integration's own record is filled
  std::vector<SendDataLog> failures;
  std::chrono::steady_clock::time_point ended;
};

// One integration of the pass between the start of its job and the taking of its result.
struct PendingIntegration {
  const IntegrationRow* row = nullptr;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  IntegrationStatus status;
  std::vector<SendDataLog> failures;  // in the order recorded: before the job, then the job's
  std::shared_ptr<IntegrationRun> run;
  std::optional<StepJob> job;
};

// Kept from pass to pass; a job that never returns keeps its thread, one per integration at
// most. Never destroyed: jobs may still run when the process ends.
ReusedThreads& integrationThreads() {
  static ReusedThreads* const threads =
      new ReusedThreads(integrationTable().size(), std::chrono::minutes(10));
  return *threads;
}

// Exists, config and configured on the pass's thread; then the quick test and collector start
// as a job. Failures recorded here are the integration's own, kept in p.
void startIntegration(const CollectionContext& ctx, PendingIntegration& p, Data& data) {
  const IntegrationRow& e = *p.row;
  const SendDataLogCapture capture(p.failures);
  IntegrationStatus& st = p.status;
  st.Name = std::string(e.statusName);
  // The integration's own code (its probe, quick test and collector) runs as a pass step under
  // its status name; the other presence rules only look things up.
  st.Exists = e.presence == Presence::Probe
                  ? step(e.statusName, [&] { return existsFlag(ctx, e, data); })
                  : existsFlag(ctx, e, data);
  const auto config = readRowConfig(e);
  if (!config) {
    st.ConfigStatus = config.error().kind == ErrorKind::Missing ? 0 : 2;
    // A file that is there but refused or unreadable (another user's, a link, a FIFO) is said
    // once a pass, on the log and in the payload, so the operator learns why nothing comes.
    if (st.ConfigStatus == 2) {
      fmtPrintlnWithTime(config.error().message);
      appendSendDataLog({kTypeIdIntegrationConfig, config.error().message});
    }
    return;
  }
  if (!integrationConfigured(e, *config)) return;
  st.ConfigStatus = 1;
  auto run = std::make_shared<IntegrationRun>();
  run->ctx = ctx;
  run->config = *config;
  const auto job = [&e, run] {
    const SendDataLogCapture jobCapture(run->failures);
    TestOutcome test = runQuickTest(e, run->ctx, run->config);
    run->passed = test.ok;
    if (!test.ok) run->quickTestReason = std::move(test.message);
    if (run->passed) collectIntegration(e, run->ctx, run->config, run->record);
    run->ended = std::chrono::steady_clock::now();
  };
  p.job.emplace(e.statusName, job, integrationThreads());
  p.run = std::move(run);
}

// Takes the job's result when it returned by the deadline; otherwise the integration is late:
// status 0 and an entry saying so. Either way its entry and failures join the pass in table
// order, and what the status record needs of it is returned. A late job may still rewrite its
// storage file (its baseline) when it returns; no other run of it starts before then, so the next
// run's rates span the time since that write.
IntegrationOutcome finishIntegration(PendingIntegration& p, Data& data,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::int64_t seconds) {
  auto ended = std::chrono::steady_clock::now();
  IntegrationOutcome outcome;
  outcome.row = p.row;
  if (p.job && p.job->started()) {
    if (p.job->finishedBy(deadline)) {
      p.status.Status = p.run->passed ? 1 : 0;
      outcome.seen.quickTestReason = std::move(p.run->quickTestReason);
      outcome.seen.recordSkipped = integrationRecordSkipped(*p.row, p.run->record);
      moveIntegrationRecord(*p.row, p.run->record, data);
      std::ranges::move(p.run->failures, std::back_inserter(p.failures));
      ended = p.run->ended;
    } else {
      const std::string name(p.row->statusName);
      const std::string within = "within its " + std::to_string(seconds) + " seconds";
      const std::string message = name + " gave no result " + within +
                                  " in this collection pass: left to return on its own; later " +
                                  "passes skip " + name + " until it does";
      fmtPrintlnWithTime(message);
      p.failures.push_back({kTypeIdPassWatchdog, message});
    }
  }
  outcome.entry = p.status;
  for (const SendDataLog& f : p.failures) outcome.seen.failures.push_back(f.Message);
  outcome.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - p.begun).count();
  for (SendDataLog& f : p.failures) appendSendDataLog(std::move(f));
  data.IntegrationsStatus->push_back(std::move(p.status));
  return outcome;
}

}  // namespace

std::vector<IntegrationOutcome> collectIntegrations(const CollectionContext& ctx, Data& data) {
  const auto table = integrationTable();
  std::vector<PendingIntegration> pending(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    pending[i].row = table[i];
    startIntegration(ctx, pending[i], data);
  }
  // The jobs run side by side, each until the same deadline: the pass budget less a tenth of it,
  // left for the rest of the pass, so a late integration leaves the others and the host's
  // figures on time.
  const PassClock clock = passClock();
  const auto deadline = clock.end - clock.second * std::max<std::int64_t>(clock.budget / 10, 1);
  const std::int64_t seconds =
      std::max<std::int64_t>((deadline - std::chrono::steady_clock::now()) / clock.second, 0);
  data.IntegrationsStatus.emplace();
  data.IntegrationsStatus->reserve(table.size());
  std::vector<IntegrationOutcome> outcomes;
  outcomes.reserve(table.size());
  for (PendingIntegration& p : pending) {
    outcomes.push_back(finishIntegration(p, data, deadline, seconds));
  }
  return outcomes;
}

CollectedPass collectPass() { return collectPass(realCollectionContext()); }

CollectedPass collectPass(const CollectionContext& ctx) {
  CollectedPass pass;
  Data& data = pass.data;
  // One reading of /proc/cpuinfo serves both.
  const Result<CpuInfo> cpuInfo = step("cpuInfo", [&] { return readCpuInfo(ctx); });
  data.Description.Cpu.ModelName = step("cpuModelName", [&] { return cpuModelName(cpuInfo); });
  data.Description.Cpu.Total = step("cpuCount", [&] { return cpuCount(ctx, cpuInfo); });
  data.Description.Hostname = step("hostname", hostname);
  data.Description.Os = step("osInfo", [&] { return osInfo(ctx); });
  data.Description.Uptime = step("uptime", [&] { return uptime(ctx); });
  data.Description.Timezone = step("timezone", timezone);
  data.Description.Type = step("osName", osName);

  data.Statistics.CpuLoadAverage = step("cpuLoadAverage", [&] { return cpuLoadAverage(ctx); });
  data.Statistics.CpuUsage = step("cpuUsage", [&] { return cpuUsage(ctx); });
  data.Statistics.MemoryUsage = step("memoryUsage", [&] { return memoryUsage(ctx); });
  data.Statistics.DiskUsage = step("diskUsage", [&] { return diskUsage(ctx); });
  // One sampling window (first readings, one wait, second readings) serves all three.
  const ThroughputWindow window = step("sampleThroughput", [&] { return sampleThroughput(ctx); });
  data.Statistics.DiskIO = step("diskIO", [&] { return diskIO(window); });
  data.Statistics.NestedDiskIO = step("nestedDiskIO", [&] { return nestedDiskIO(window); });
  data.Statistics.Network = step("networkUsage", [&] { return networkUsage(window); });

  // One reading of every process serves both top-five lists and the full list.
  ProcessSnapshot processes = step("readProcesses", [&] { return readProcesses(ctx); });
  step("consumers", [&] { consumers("CPU", processes, data.Processes); });
  step("consumers", [&] { consumers("Memory", processes, data.Processes); });

  data.Ips = step("ipAddresses", ipAddresses);
  data.Services = step("getServices", [&] { return getServices(ctx); });
  // Before the full list takes the records over.
  if (ctx.commandFound("ps")) {
    data.Softwares =
        step("detectCommonSoftwares", [&] { return detectCommonSoftwares(ctx, processes); });
  }
  data.AllProcesses =
      step("getAllProcesses", [&] { return getAllProcesses(std::move(processes)); });

  pass.integrations = collectIntegrations(ctx, data);

  data.Log = takePassLog();
  return pass;
}

Data getData(const CollectionContext& ctx) { return collectPass(ctx).data; }

Data getData() { return collectPass().data; }

}  // namespace corvanel
