// Encoding cost of a large payload: a busy host's process list and service list, filled the way
// the collectors fill them (mixed command lines, fractional percentages, a few odd bytes).
#include <benchmark/benchmark.h>

#include <string>

#include "integrations/payload.h"

namespace corvanel {
namespace {

// Every value comes from a constant or the loop index, so equal arguments build an identical
// document and runs stay comparable. Both counts must not be negative: processes goes straight
// into reserve(), where a negative int would turn into a huge size.
serverData bigDocument(int processes, int services) {
  serverData d;
  d.Version = "2.8.2";
  for (int i = 0; i < 40; ++i)
    d.Logs.push_back("2026/12/14 08:00:00 line number " + std::to_string(i));
  Data& data = d.Data;
  data.Description = {
      "web-01", "Debian GNU/Linux 12 (bookworm)",      "12 days, 3 hours, 4 minutes ",
      "UTC",    {"Intel(R) Xeon(R) CPU @ 2.20GHz", 2}, "linux"};
  for (int c = 1; c <= 16; ++c) data.Statistics.CpuUsage["cpu" + std::to_string(c)] = 3.25 * c;
  // Matches the sixteen cores above: 3.25 * (1 + ... + 16) / 16 = 27.625, rounded to two decimals.
  data.Statistics.CpuUsage["average"] = 27.63;
  data.Statistics.CpuLoadAverage = {0.52, 0.61, 0.7};
  data.Statistics.MemoryUsage = {812345344, 3123456000, 4123456000, 1234567890, 98765432};
  data.Ips = std::vector<std::string>{"192.0.2.10", "2001:db8::10"};
  std::vector<SingleProcess> all;
  all.reserve(processes);
  for (int i = 0; i < processes; ++i) {
    SingleProcess p;
    p.Pid = 1000 + i;
    p.Name = i % 3 == 0 ? "php-fpm8.2" : (i % 3 == 1 ? "nginx" : "python3");
    p.CreateTime = 1'765'000'000'000 + i * 37;
    p.Parent = 1;
    // The periods 97 and 89 share no factor, so a CPU and memory pair repeats only after 8633
    // processes; process 100 gets 3 * 0.13 = 0.39 and 11 * 0.0712 = 0.7832.
    p.CpuUsage = (i % 97) * 0.13;
    p.MemoryUsage = (i % 89) * 0.0712;
    // The index makes each command line distinct, and the embedded double quotes make the encoder
    // take its escaping path for each process.
    p.Cmd = "/usr/bin/python3 -m worker --queue=jobs-" + std::to_string(i) +
            " --concurrency 4 --log-level info && echo \"done\" > /tmp/out <in";
    p.Threads = 1 + i % 8;
    p.Username = i % 2 ? "www-data" : "root";
    p.Status = std::vector<std::string>{"sleep"};
    all.push_back(std::move(p));
  }
  data.AllProcesses = std::move(all);
  std::vector<Service> list;
  for (int i = 0; i < services; ++i) {
    list.push_back({"unit-" + std::to_string(i) + ".service", "loaded", "active", "running",
                    "Some Daemon Number " + std::to_string(i)});
  }
  data.Services = std::move(list);
  data.Log = std::vector<SendDataLog>{};
  data.IntegrationsStatus = std::vector<IntegrationStatus>(17, {"Netstat", 1, 0, 0});
  return d;
}

void BM_EncodePayload(benchmark::State& state) {
  // Built once before the timed loop, so the cost of filling the document stays out of the
  // measurement.
  const serverData d = bigDocument(static_cast<int>(state.range(0)), 300);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encodeServerData(d);
    // Overwritten rather than summed, so the counter shows the size of one encoded document
    // whatever the iteration count.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// CPU time is what the target is about: the sender encodes on its own task.
BENCHMARK(BM_EncodePayload)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace corvanel
