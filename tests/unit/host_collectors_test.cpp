// The host collectors on the fixture tree: the description, load, CPU, memory and disk-space
// values, the one sampling window shared by disk and network throughput, each collector's
// failure entry, and a whole pass that waits once.
#include "stats/host_collectors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/collection_pass.h"
#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/registry.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Runs the host collectors against a temporary copy of the fixture tree, with the clock, mount,
// user and command hooks of the context replaced by fixed answers. A test calls collectors one by
// one, or all together through getData, then compares the returned values and the drained
// send-data log. Draining empties that log, so each check covers just what was logged since the
// drain before it, and the order of calls matters. Tests bring about failures and later readings
// by changing the copied files, some of them through onWait_, which runs between the two readings
// of a sampling window.
const fs::path kHost = fs::path(CORVANEL_FIXTURES) / "host";

// Gives each test its own tree and context, so a test may delete or rewrite files under root_
// without touching the committed fixtures or another test.
class HostCollectors : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kHost / "proc", root_.path() / "proc", fs::copy_options::recursive);
    fs::copy(kHost / "etc", root_.path() / "etc", fs::copy_options::recursive);
    CollectionContext& h = ctx_;
    h.paths.proc = root_.file("proc");
    h.paths.etc = root_.file("etc");
    h.monotonicNow = [this] { return clock_; };
    // No real time passes: the fake clock moves by the requested time plus 3 ms, so a one-second
    // window measures 1003 ms and shows which rates use the exact time. onWait_ runs before the
    // hook returns, so the second reading sees its changes.
    h.wait = [this](std::chrono::milliseconds d) {
      ++waits_;
      clock_ += d + std::chrono::milliseconds(3);
      if (onWait_) onWait_();
    };
    h.unixNowMs = [] { return std::int64_t{1700001000000}; };
    h.userName = [](std::uint32_t uid) { return uid == 0 ? std::string("root") : std::string(); };
    // Three cases: /proc has a total of 0 and is to be left out, /srv fails, and any other mount
    // point has 1000 total, 600 free, 400 used and 40 percent.
    h.statMount = [](const std::string& mp) -> Result<DiskSpace> {
      if (mp == "/proc") return DiskSpace{};
      if (mp == "/srv") return fail("permission denied");
      return DiskSpace{1000, 600, 400, 40};
    };
    h.settledSystemctl = [] { return std::nullopt; };
    // No program is found, ps included, which is why a whole pass has no Softwares.
    h.findCommand = testing::commandsWhere([](std::string_view) { return false; });
    h.runCommand = [](std::string_view program, const std::vector<std::string>&,
                      const ExecOptions&) {
      if (program == "systemctl") {
        return Result<std::string>(testing::readFile(kHost / "commands" / "systemctl.txt"));
      }
      return Result<std::string>(fail("exec: not started"));
    };
    // The log outlives a single test, so leftovers from an earlier one would break the exact
    // ElementsAre comparisons.
    drainSendDataLog();
    setLogSink([](std::string_view) {});
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }
  // Replaces the counters with the second set of readings. The first set is already in place, so
  // without overwrite_existing copy_file would fail.
  void laterReadings() {
    fs::copy_file(kHost / "later" / "diskstats", root_.path() / "proc" / "diskstats",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(kHost / "later" / "dev", root_.path() / "proc" / "net" / "dev",
                  fs::copy_options::overwrite_existing);
  }

  testing::TempDir root_;
  CollectionContext ctx_;
  std::chrono::steady_clock::time_point clock_{std::chrono::seconds(1000)};
  int waits_ = 0;
  std::function<void()> onWait_;
};

TEST_F(HostCollectors, DescriptionAndStatistics) {
  EXPECT_EQ(cpuModelName(readCpuInfo(ctx_)), "Intel(R) Xeon(R) Processor");
  EXPECT_EQ(cpuCount(ctx_, readCpuInfo(ctx_)), 2);
  EXPECT_EQ(osInfo(ctx_), "Ubuntu 22.04.3 LTS");
  EXPECT_EQ(osName(), "linux");
  EXPECT_EQ(uptime(ctx_), "1 days, 1 hours, 1 minutes ");
  const CpuLoadAverage load = cpuLoadAverage(ctx_);
  EXPECT_EQ(load.Min1, 0.13);
  EXPECT_EQ(load.Min5, 0.12);
  EXPECT_EQ(cpuUsage(ctx_).at("cpu2"), 25);
  // The value is in bytes: 300000 kB times 1024.
  EXPECT_EQ(memoryUsage(ctx_).Used, 300000ull * 1024);
  EXPECT_TRUE(drainSendDataLog().empty());

  // Without PRETTY_NAME: name (distribution -  family), two blanks after the dash.
  testing::writeFile(root_.path() / "etc" / "os-release", "ID=ubuntu\nID_LIKE=debian\n");
  EXPECT_EQ(osInfo(ctx_), "linux (ubuntu -  debian)");
  // debian_version counts only once os-release is gone; ID and family are then both debian.
  fs::remove(root_.path() / "etc" / "os-release");
  testing::writeFile(root_.path() / "etc" / "debian_version", "12.4\n");
  EXPECT_EQ(osInfo(ctx_), "linux (debian -  debian)");
}

TEST_F(HostCollectors, Timezone) {
  testing::ScopedEnv tz("TZ", std::string("ABC-3"));
  EXPECT_EQ(timezone(), "ABC");
  // POSIX puts a zone name holding digits or a sign in angle brackets; the result comes without
  // them.
  testing::ScopedEnv numeric("TZ", std::string("<+0330>-3:30"));
  EXPECT_EQ(timezone(), "+0330");
}

TEST_F(HostCollectors, DiskUsageByDevice) {
  // Short, because the first pass really waits this long for the hung mount.
  ctx_.statMountDeadline = std::chrono::milliseconds(100);
  // The NFS mount hangs until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> deadCalls{0}, deadReturned{0};
  // A copy, taken before the hook is replaced: calling ctx_.statMount from inside the new hook
  // would recurse.
  auto base = ctx_.statMount;
  ctx_.statMount = [&, base](const std::string& mp) -> Result<DiskSpace> {
    if (mp != "/mnt/dead") return base(mp);
    ++deadCalls;
    std::unique_lock lock(mu);
    // The predicate lets a call that starts after the release pass straight through, as the second
    // one does.
    cv.wait(lock, [&] { return release; });
    ++deadReturned;
    return fail("stale file handle");
  };
  const auto usage = diskUsage(ctx_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : usage) keys.push_back(k);
  // vg-root is keyed vgroot; loop, overlay and total-0 file systems are left out; a device
  // whose mount point failed is left out alone; mounts after the hung one still count.
  EXPECT_THAT(keys, ElementsAre("/dev/sda1", "/dev/sdb1", "tmpfs"));
  EXPECT_EQ(usage.at("/dev/sda1").Total, 1000u);
  EXPECT_EQ(usage.at("/dev/sda1").Used, 400u);
  EXPECT_EQ(usage.at("/dev/sda1").Free, 600u);
  EXPECT_EQ(usage.at("/dev/sda1").UsedPercent, 40);
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1035, "Unable to get disk usage for /srv: permission denied"},
                          SendDataLog{1035, "Unable to get disk usage for /mnt/dead: timed out"}));

  // Still hanging: the next pass does not strand another thread on it.
  EXPECT_EQ(diskUsage(ctx_).size(), 3u);
  // The count stays at 1: the second pass skipped the mount instead of calling it again.
  EXPECT_EQ(deadCalls.load(), 1);
  drainSendDataLog();
  {
    const std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once the left-behind call has returned, a pass asks that mount again. Its thread marks the
  // mount free shortly after the call returns, so passes are repeated until one asks.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<SendDataLog> lastPass;
  while (deadCalls.load() < 2 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    diskUsage(ctx_);
    // Overwritten on each round, so after the loop it holds the entries of the pass that made the
    // second call.
    lastPass = drainSendDataLog();
  }
  EXPECT_EQ(deadReturned.load(), 2);
  EXPECT_EQ(deadCalls.load(), 2);
  EXPECT_THAT(lastPass, ::testing::Contains(SendDataLog{
                            1035, "Unable to get disk usage for /mnt/dead: stale file handle"}));
}

TEST_F(HostCollectors, OneWindowForDisksAndNetwork) {
  onWait_ = [this] { laterReadings(); };
  const ThroughputWindow w = sampleThroughput(ctx_);
  EXPECT_EQ(waits_, 1);
  EXPECT_EQ(w.elapsedSeconds, 1);
  EXPECT_EQ(w.elapsedMs, 1003);
  const DiskIO io = diskIO(w);
  // Disk rates divide by whole seconds: 20 sectors of 512 bytes over 1 s give 10240, where 1.003 s
  // would give 10209.
  EXPECT_EQ(io.Partitions.at("sda").Read, 20u * 512);
  EXPECT_EQ(io.Partitions.at("dm10").Write, 512u);
  const NestedDiskIO nested = nestedDiskIO(w);
  EXPECT_EQ(nested.Partitions.at("sda").Partitions.size(), 2u);
  const auto net = networkUsage(w);
  EXPECT_EQ(net.at("br1a2b").Received, 1495u);  // 1500 bytes over 1.003 s
  EXPECT_EQ(net.at("lo").Sent, 1994u);
  EXPECT_TRUE(drainSendDataLog().empty());
}

TEST_F(HostCollectors, WindowFailures) {
  const std::string proc = root_.file("proc");
  fs::remove(root_.path() / "proc" / "diskstats");
  // The two sources fail at different points: diskstats is missing from the start, while net/dev
  // gives a first reading and vanishes during the wait. That one baseline is enough to make the
  // window wait.
  onWait_ = [this] { fs::remove(root_.path() / "proc" / "net" / "dev"); };
  const ThroughputWindow w = sampleThroughput(ctx_);
  EXPECT_EQ(waits_, 1);
  EXPECT_TRUE(diskIO(w).Partitions.empty());
  EXPECT_TRUE(nestedDiskIO(w).Partitions.empty());
  EXPECT_TRUE(networkUsage(w).empty());
  const std::string noDisk = "open " + proc + "/diskstats: no such file or directory";
  const std::string noNet = "open " + proc + "/net/dev: no such file or directory";
  // Both disk functions report the same failure, hence the repeated entry. The network wording
  // tells a failed second reading from a failed first one, "Unable to get Network usage" below.
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1035, "Unable to get Disk IO: " + noDisk},
                          SendDataLog{1035, "Unable to get Disk IO: " + noDisk},
                          SendDataLog{1040, "Unable to get Network IO counters: " + noNet}));
  // Nothing to compare with at all: no wait.
  const ThroughputWindow none = sampleThroughput(ctx_);
  EXPECT_EQ(waits_, 1);
  EXPECT_TRUE(networkUsage(none).empty());
  // No disk entry here, since neither disk function was called: failures are logged when a window
  // is turned into values, not while sampling.
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1040, "Unable to get Network usage: " + noNet}));
}

TEST_F(HostCollectors, FailureEntriesWhenFilesAreMissing) {
  const std::string proc = root_.file("proc");
  for (const char* f : {"cpuinfo", "stat", "loadavg", "meminfo", "uptime", "mounts"}) {
    fs::remove(root_.path() / "proc" / f);
  }
  const auto missing = [&](const std::string& f) {
    return "open " + proc + "/" + f + ": no such file or directory";
  };
  EXPECT_EQ(cpuModelName(readCpuInfo(ctx_)), "");
  // Without cpuinfo the count falls back to stat, so the entry names that file.
  EXPECT_EQ(cpuCount(ctx_, readCpuInfo(ctx_)), 0);
  EXPECT_EQ(uptime(ctx_), "");
  const CpuLoadAverage load = cpuLoadAverage(ctx_);
  EXPECT_EQ(load.Min1 + load.Min5 + load.Min15, 0);
  // A failure still yields an "average" of 0, not an empty map.
  EXPECT_EQ(cpuUsage(ctx_), (std::map<std::string, double>{{"average", 0}}));
  EXPECT_EQ(memoryUsage(ctx_).Total, 0u);
  EXPECT_TRUE(diskUsage(ctx_).empty());
  // Entries follow the order of the calls above. readCpuInfo ran twice but cpuinfo appears once,
  // because cpuModelName logs it and cpuCount does not.
  EXPECT_THAT(
      drainSendDataLog(),
      ElementsAre(SendDataLog{1025, "Unable to get CPU info: " + missing("cpuinfo")},
                  SendDataLog{1025, "Unable to get CPU count: " + missing("stat")},
                  SendDataLog{1990, "Unable to get OS info: " + missing("uptime")},
                  SendDataLog{1025, "Unable to get CPU load average: " + missing("loadavg")},
                  SendDataLog{1025, "Unable to get CPU times: " + missing("stat")},
                  SendDataLog{1030, "Unable to get memory usage: " + missing("meminfo")},
                  SendDataLog{1035, "Unable to get disk partitions: " + missing("mounts")}));
  // The printed load-average line has its own wording.
  const auto logs = copyCorvanelLogs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
    return l.find("Unable to get Load average: " + missing("loadavg")) != std::string::npos;
  }));
}

TEST_F(HostCollectors, PassWaitsOnceAndFillsTheHostMembers) {
  testing::ScopedSettings scoped;
  onWait_ = [this] { laterReadings(); };
  const Data d = getData(ctx_);
  // Disk, nested disk and network figures share one window; a second wait would lengthen every
  // pass.
  EXPECT_EQ(waits_, 1);
  EXPECT_EQ(d.Description.Cpu.Total, 2);
  EXPECT_EQ(d.Description.Os, "Ubuntu 22.04.3 LTS");
  // Percentages are rounded to two decimals, two thirds becoming 66.67.
  EXPECT_EQ(d.Statistics.CpuUsage.at("cpu1"), 66.67);
  EXPECT_EQ(d.Statistics.DiskIO.Partitions.at("sda1").Read, 12u * 512);
  EXPECT_EQ(d.Statistics.NestedDiskIO.Partitions.size(), 4u);
  EXPECT_EQ(d.Statistics.Network.at("br1a2b").Sent, 2991u);  // 3000 bytes over 1.003 s
  ASSERT_TRUE(d.Processes.CpuConsumer.has_value());
  // The two consumer lists are ordered separately: process 1 leads by CPU, process 42 by memory.
  EXPECT_EQ(d.Processes.CpuConsumer->front().Pid, "1");
  ASSERT_TRUE(d.Processes.MemoryConsumer.has_value());
  EXPECT_EQ(d.Processes.MemoryConsumer->front().Pid, "42");
  ASSERT_TRUE(d.AllProcesses.has_value());
  EXPECT_EQ(d.AllProcesses->size(), 6u);
  EXPECT_EQ(d.Services->size(), 5u);
  EXPECT_FALSE(d.Softwares.has_value());  // no ps
}

}  // namespace
}  // namespace corvanel
