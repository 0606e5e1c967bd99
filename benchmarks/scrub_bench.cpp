// Cost of scrubbing one command line, as the process reading does for every process each pass:
// a typical server's line, and a long shell line (128 KiB, the most a ps-style line holds) of
// many words, pairs and URLs, where a search that ran past its word would cost quadratic time;
// and one whose quoted secret values never close.
#include <benchmark/benchmark.h>

#include <string>

#include "base/redact.h"

namespace corvanel {
namespace {

void BM_ScrubTypical(benchmark::State& state) {
  static constexpr char kRaw[] =
      "/usr/bin/java\0-Xmx2g\0-Dspring.datasource.password=s3\0-jar\0/opt/app/app.jar\0"
      "--server.port=8080\0--spring.profiles.active=prod\0";
  const std::string line(kRaw, sizeof kRaw - 1);
  for (auto _ : state) benchmark::DoNotOptimize(scrubCommandLine(line));
}
BENCHMARK(BM_ScrubTypical);

void BM_ScrubLongShellLine(benchmark::State& state) {
  std::string script;
  while (script.size() < 131072) {
    script += "curl -s https://u:p@h/x?a=1&token=t mode=fast key:value --flag x ";
  }
  const std::string line = std::string("/bin/sh\0-c\0", 11) + script;
  for (auto _ : state) benchmark::DoNotOptimize(scrubCommandLine(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScrubLongShellLine);

// Secret values that open quotes they never close: each would mask to the end of the line.
void BM_ScrubUnclosedQuotes(benchmark::State& state) {
  std::string script;
  while (script.size() < 131072) script += "x --password='v ";
  const std::string line = std::string("/bin/sh\0-c\0", 11) + script;
  for (auto _ : state) benchmark::DoNotOptimize(scrubCommandLine(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScrubUnclosedQuotes);

}  // namespace
}  // namespace corvanel
