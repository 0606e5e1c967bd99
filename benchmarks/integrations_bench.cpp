// CPU of the integration part of one collection pass (every row of the integration table: the
// config read, the quick test and the collector) against the servers that
// scripts/bench-integrations.sh starts on 127.0.0.1. The home holding the integrations' config
// and storage files comes from CORVANEL_BENCH_HOME; without it the benchmark says so and stops.
// The CPU column is this process's CPU time, all threads; no child is run by these rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "agent/collection_pass.h"
#include "base/console.h"
#include "base/send_data_log.h"
#include "base/settings.h"

namespace corvanel {
namespace {

void BM_IntegrationsPass(benchmark::State& state) {
  const char* home = std::getenv("CORVANEL_BENCH_HOME");
  if (home == nullptr || *home == '\0') {
    state.SkipWithError("CORVANEL_BENCH_HOME is not set (run scripts/bench-integrations.sh)");
    return;
  }
  Settings& s = settings();
  s.integrationsPath = std::string(home) + "/";
  s.localStoragePath = std::string(home) + "/localstorage/";
  setLogSink([](std::string_view) {});
  const CollectionContext host = realCollectionContext();
  std::int64_t collected = 0;
  for (auto _ : state) {
    Data data;
    data.Softwares = std::vector<std::string>{"nginx", "apache2", "haproxy", "php-fpm"};
    collectIntegrations(host, data);
    collected = 0;
    for (const IntegrationStatus& st : *data.IntegrationsStatus) collected += st.Status;
    benchmark::DoNotOptimize(data);
    drainSendDataLog();
    clearCorvanelLogs();
  }
  setLogSink(nullptr);
  // How many integrations passed their quick test and were collected in the last pass: a
  // server that did not answer would make the figure look cheap.
  state.counters["collected"] = static_cast<double>(collected);
}
BENCHMARK(BM_IntegrationsPass)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanel
