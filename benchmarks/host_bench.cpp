// Cost of one collection pass on this host, with extra sleeping processes that the benchmark
// spawns itself (argument: how many) and kills and reaps at exit. BM_HostPass is getData()
// with the one-second sampling wait skipped; its CPU column is this process's CPU time (all
// threads, not the `ps`, `grep` or `systemctl` children). BM_RawProcReads is the floor to
// compare with: only opening and reading every process's stat, status and cmdline once.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/collection_pass.h"
#include "base/console.h"
#include "base/exec.h"
#include "base/send_data_log.h"
#include "base/settings.h"
#include "base/users.h"
#include "integrations/process_usage.h"
#include "integrations/registry.h"
#include "stats/host/service_list.h"
#include "stats/host_collectors.h"

namespace corvanel {
namespace {

std::vector<pid_t>& children() {
  static std::vector<pid_t> pids;
  return pids;
}

void reapChildren(std::size_t keep) {
  auto& pids = children();
  while (pids.size() > keep) {
    ::kill(pids.back(), SIGKILL);
    ::waitpid(pids.back(), nullptr, 0);
    pids.pop_back();
  }
}

// Keeps exactly n sleeping children alive. They die with the benchmark even if it crashes.
void holdSleepingProcesses(std::size_t n) {
  static const bool registered = [] {
    std::atexit([] { reapChildren(0); });
    return true;
  }();
  (void)registered;
  auto& pids = children();
  const pid_t parent = ::getpid();
  while (pids.size() < n) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      // Nothing of the benchmark's output stays open in them.
      const int devNull = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(devNull, fd);
      for (;;) ::pause();
    }
    pids.push_back(pid);
  }
  reapChildren(n);
}

// A private home so no integration is configured and nothing of a real install is touched.
void useScratchHome() {
  static const std::string home = [] {
    char dir[] = "/tmp/corvanel-bench-XXXXXX";
    const char* made = ::mkdtemp(dir);
    return std::string(made ? made : "/tmp") + "/";
  }();
  settings().integrationsPath = home;
  settings().localStoragePath = home + "localstorage/";
  setLogSink([](std::string_view) {});
}

// The real host without the sampling window's one-second wait.
CollectionContext benchContext() {
  CollectionContext ctx = realCollectionContext();
  ctx.wait = [](std::chrono::milliseconds) {};
  return ctx;
}

void BM_HostPass(benchmark::State& state) {
  holdSleepingProcesses(static_cast<std::size_t>(state.range(0)));
  useScratchHome();
  const CollectionContext ctx = benchContext();
  std::size_t processes = 0;
  for (auto _ : state) {
    Data d = getData(ctx);
    processes = d.AllProcesses ? d.AllProcesses->size() : 0;
    benchmark::DoNotOptimize(d);
    clearCorvanelLogs();
  }
  state.counters["processes"] = static_cast<double>(processes);
}

// The process reading alone (what both top-five lists and the full list are built from).
void BM_ProcessTable(benchmark::State& state) {
  holdSleepingProcesses(static_cast<std::size_t>(state.range(0)));
  HostPaths paths;
  ProcessClock clock;
  clock.memTotal = 1 << 30;
  for (auto _ : state) {
    auto table = readProcessTable(paths, clock, userNameOf);
    benchmark::DoNotOptimize(table);
  }
}

void readOnce(int dirFd, const char* name, std::string& buf) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[4096];
  buf.clear();
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) buf.append(chunk, n);
  ::close(fd);
}

void BM_RawProcReads(benchmark::State& state) {
  holdSleepingProcesses(static_cast<std::size_t>(state.range(0)));
  std::string buf;
  for (auto _ : state) {
    DIR* dir = ::opendir("/proc");
    std::size_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const std::string base = std::string("/proc/") + e->d_name + "/";
      for (const char* f : {"stat", "status", "cmdline"}) {
        readOnce(AT_FDCWD, (base + f).c_str(), buf);
        benchmark::DoNotOptimize(buf);
      }
      ++n;
    }
    ::closedir(dir);
    state.counters["processes"] = static_cast<double>(n);
  }
}

// The software search: the `ps aux | grep -E` pipeline it replaced against the match over the
// pass's own reading (the reading itself is BM_ProcessTable). Wall time, so that the
// pipeline's children count.
void BM_SoftwareSearchPipeline(benchmark::State& state) {
  holdSleepingProcesses(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = executeCommand("bash", {"-c", softwareSearchCommand()});
    auto found = matchSoftwares(out.value_or(""));
    benchmark::DoNotOptimize(found);
  }
}

void BM_SoftwareSearchFromReading(benchmark::State& state) {
  holdSleepingProcesses(static_cast<std::size_t>(state.range(0)));
  const CollectionContext ctx = realCollectionContext();
  const ProcessSnapshot snapshot = readProcesses(ctx);
  for (auto _ : state) {
    auto found = detectCommonSoftwares(ctx, snapshot);
    benchmark::DoNotOptimize(found);
  }
}

// One integration's probe: `pidof` then `ps | awk` twice, spawned (argument 1) or from /proc.
void BM_IntegrationProbe(benchmark::State& state) {
  holdSleepingProcesses(static_cast<std::size_t>(state.range(0)));
  const CollectionContext ctx = realCollectionContext();
  const bool spawned = state.range(1) == 1;
  const std::string self = std::to_string(::getpid());
  for (auto _ : state) {
    // "sleep": none of the held children, a full scan that finds few.
    if (spawned) {
      auto pids = executeCommand("pidof", {"sleep"});
      auto cpu = executeCommandWithPipe("ps", {"-p", self, "-o", "%cpu="}, "awk",
                                        {R"({ printf("%.2f", $1) })"});
      auto rss = executeCommandWithPipe("ps", {"-p", self, "-o", "rss="}, "awk",
                                        {R"({ printf("%.2f", $1 / 1024) })"});
      benchmark::DoNotOptimize(pids);
      benchmark::DoNotOptimize(cpu);
      benchmark::DoNotOptimize(rss);
    } else {
      auto pids = pidofOutput(ctx, "sleep");
      auto usage = sumProcessUsage(ctx, {self});
      benchmark::DoNotOptimize(pids);
      benchmark::DoNotOptimize(usage);
    }
  }
}

// Grouped by process count, so the extra processes are spawned once per count.
#define HOST_BENCH(fn, n) \
  BENCHMARK(fn)->Arg(n)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)
HOST_BENCH(BM_HostPass, 0);
HOST_BENCH(BM_ProcessTable, 0);
HOST_BENCH(BM_RawProcReads, 0);
HOST_BENCH(BM_HostPass, 2000);
HOST_BENCH(BM_ProcessTable, 2000);
HOST_BENCH(BM_RawProcReads, 2000);
#define SEARCH_BENCH(n)                                                                          \
  BENCHMARK(BM_SoftwareSearchPipeline)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond);    \
  BENCHMARK(BM_SoftwareSearchFromReading)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_IntegrationProbe)->Args({n, 1})->UseRealTime()->Unit(benchmark::kMillisecond);    \
  BENCHMARK(BM_IntegrationProbe)->Args({n, 0})->UseRealTime()->Unit(benchmark::kMillisecond)
SEARCH_BENCH(0);
SEARCH_BENCH(2000);
HOST_BENCH(BM_HostPass, 10000);
HOST_BENCH(BM_ProcessTable, 10000);
HOST_BENCH(BM_RawProcReads, 10000);
SEARCH_BENCH(10000);

}  // namespace
}  // namespace corvanel
