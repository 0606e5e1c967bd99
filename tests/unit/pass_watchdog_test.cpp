// The collection pass's watchdog: an abandoned pass starts no further step and leaves the
// failure list alone, its stuck step is skipped until it returns; and the agent's loop with the
// real pass on a fixture host gets past a hanging ps, a status page and databases that never
// answer, and a /proc read that never ends, with an agent second of 20 ms.
#include "agent/pass_watchdog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/collection_pass.h"
#include "agent/run_loop.h"
#include "base/command_hooks.h"
#include "base/console.h"
#include "base/exec.h"
#include "base/runtime.h"
#include "integrations/process_usage.h"
#include "integrations/varnish/varnish.h"
#include "stats/host_collectors.h"
#include "support/polling.h"
#include "support/silent_listener.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::SilentListener;
namespace fs = std::filesystem;

std::vector<std::string> messagesOf(const List<SendDataLog>& log) {
  std::vector<std::string> out;
  if (log) {
    for (const SendDataLog& e : *log) out.push_back(e.Message);
  }
  return out;
}

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PassWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](std::string_view) {});
    drainSendDataLog();
  }
  void TearDown() override {
    gate_.open();
    EXPECT_TRUE(eventually([] { return abandonedPasses() == 0; }, 5s, 5ms));
    setLogSink(nullptr);
    drainSendDataLog();
  }
  // A pass of two steps whose first waits at the gate; it notes whether its second ran.
  std::function<Data()> pass(std::atomic<bool>& secondRan) {
    return [this, &secondRan] {
      if (const PassStep s("stuck step"); s.entered()) {
        gate_.wait();
        appendSendDataLog({1, "entry of the stuck step"});
      }
      if (const PassStep s("second step"); s.entered()) secondRan = true;
      Data d;
      d.Log = takePassLog();
      return d;
    };
  }

  Gate gate_;
};

TEST_F(PassWatchdog, AbandonedPassIsLeftAloneAndItsStepSkippedUntilItReturns) {
  std::atomic<bool> firstSecondRan{false}, nextSecondRan{false}, lastSecondRan{false};
  EXPECT_FALSE(runPassWithBudget(pass(firstSecondRan), 10, 20ms).has_value());
  EXPECT_EQ(abandonedPasses(), 1u);
  EXPECT_THAT(messagesOf(drainSendDataLog()),
              ElementsAre("Collection pass still in stuck step after 10 seconds: left to return "
                          "on its own; later passes skip stuck step until it does"));

  // While it is stuck, the next pass leaves that step out (entering it would block at the gate
  // and overrun too) and does the rest.
  const auto next = runPassWithBudget(pass(nextSecondRan), 10, 20ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(nextSecondRan);
  EXPECT_THAT(messagesOf(next->Log),
              ElementsAre("Skipped stuck step: its run in an earlier collection pass has not "
                          "returned"));
  gate_.open();
  ASSERT_TRUE(eventually([] { return abandonedPasses() == 0; }, 5s, 5ms));
  // Once back, the abandoned pass started no further step and left its late entry for the
  // next pass instead of taking it into a record nobody sends.
  EXPECT_FALSE(firstSecondRan);
  EXPECT_THAT(messagesOf(drainSendDataLog()), ElementsAre("entry of the stuck step"));

  // Returned: the step runs again.
  const auto last = runPassWithBudget(pass(lastSecondRan), 10, 20ms);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(lastSecondRan);
  EXPECT_THAT(messagesOf(last->Log), ElementsAre("entry of the stuck step"));
}

// A pass that overran only after taking its failure entries is waited for: they are in its
// record, not lost with it.
TEST_F(PassWatchdog, PassPastItsLastStepIsWaitedFor) {
  const auto d = runPassWithBudget(
      [] {
        appendSendDataLog({1, "late but kept"});
        Data data;
        data.Log = takePassLog();
        std::this_thread::sleep_for(300ms);
        return data;
      },
      5, 20ms);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(messagesOf(d->Log), ElementsAre("late but kept"));
  EXPECT_EQ(abandonedPasses(), 0u);
}

// A hang after a step has returned blames no step: the next pass runs that step.
TEST_F(PassWatchdog, HangBetweenStepsSkipsNothing) {
  std::atomic<int> ran{0};
  const auto pass = [&](bool hang) {
    return [&, hang] {
      if (const PassStep s("finished step"); s.entered()) ++ran;
      if (hang) gate_.wait();
      return Data{};
    };
  };
  EXPECT_FALSE(runPassWithBudget(pass(true), 10, 20ms).has_value());
  EXPECT_TRUE(runPassWithBudget(pass(false), 10, 20ms).has_value());
  EXPECT_EQ(ran.load(), 2);
  EXPECT_THAT(messagesOf(drainSendDataLog()),
              ElementsAre("Collection pass stuck after finished step for 10 seconds: left to "
                          "return on its own"));
}

// Passes that hang outside any step are not skipped: the threads they leave are bounded.
TEST_F(PassWatchdog, NoPassStartsWhileTooManyAreOutstanding) {
  std::atomic<int> started{0};
  const auto hanging = [&] {
    ++started;
    gate_.wait();
    return Data{};
  };
  for (std::size_t i = 0; i < kMaxAbandonedPasses; ++i) {
    EXPECT_FALSE(runPassWithBudget(hanging, 1, 5ms).has_value());
  }
  const int limit = static_cast<int>(kMaxAbandonedPasses);
  ASSERT_TRUE(eventually([&] { return started.load() == limit; }, 5s, 5ms));
  EXPECT_FALSE(runPassWithBudget(hanging, 1, 5ms).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), limit);
  gate_.open();
  ASSERT_TRUE(eventually([] { return abandonedPasses() == 0; }, 5s, 5ms));
  EXPECT_TRUE(runPassWithBudget(hanging, 100, 5ms).has_value());
  // Each overrun was reported as one, the refusal only on the console.
  const auto entries = messagesOf(drainSendDataLog());
  EXPECT_EQ(entries.size(), kMaxAbandonedPasses);
  EXPECT_THAT(entries, ::testing::Each(::testing::StartsWith(
                           "Collection pass stuck before its first step for 1 seconds")));
  EXPECT_THAT(copyCorvanelLogs(),
              ::testing::Contains(HasSubstr("Collection pass not started: 16 earlier passes")));
}

// The agent's loop with the real pass on the fixture host; commands of the host collectors fail
// at once, integrations are set up per test.
class StuckPass : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scoped_.home().path() / "integrations");
    fs::create_directories(scoped_.s().localStoragePath);
    const fs::path host = fs::path(CORVANEL_FIXTURES) / "host";
    fs::copy(host / "proc", root_.path() / "proc", fs::copy_options::recursive);
    fs::copy(host / "etc", root_.path() / "etc", fs::copy_options::recursive);
    HostPaths paths;
    paths.proc = root_.file("proc");
    paths.etc = root_.file("etc");
    HostHooks& h = hostHooks();
    h.paths = paths;
    h.wait = [](auto) {};
    h.statMount = [](const std::string&) -> Result<DiskSpace> {
      return DiskSpace{1000, 600, 400, 40};
    };
    h.userName = [](std::uint32_t) { return std::string("root"); };
    collectionHooks().commandFound = [](std::string_view) { return false; };
    collectionHooks().runCommand = [](std::string_view, const std::vector<std::string>&) {
      return Result<std::string>(fail("exec: not started"));
    };
    setLogSink([](std::string_view) {});
    drainSendDataLog();
    runtime().sendDataStall = 1;
    t_.second = 20ms;
    t_.collect = [] { return getData(); };
    t_.checkPause = [] { return std::pair<bool, std::int64_t>{false, 0}; };
    t_.send = [this](const serverData& s) {
      std::lock_guard lock(mu_);
      posts_.push_back(messagesOf(s.Data.Log));
    };
  }
  void TearDown() override {
    resetHostHooks();
    resetCollectionHooks();
    processUsageViaCommands() = false;
    runtime().sendDataStall = kSendDataDefaultStall;
    setLogSink(nullptr);
    drainSendDataLog();
  }
  void writeIntegration(const std::string& file, const std::string& text) {
    testing::writeFile(scoped_.home().path() / "integrations" / file, text);
  }

  // Runs the loop until a post carries the watchdog's entry for step and a later pass's skip of
  // it: only a pass after the stuck one can post both. Then lets the stuck call go with release
  // (if any) and waits for the abandoned pass to return.
  void expectLoopGetsPast(const std::string& step, const std::function<void()>& release,
                          std::chrono::seconds returnLimit = 10s) {
    const std::string overrun = "Collection pass still in " + step + " after 50 seconds";
    const std::string skipped = "Skipped " + step + ": its run in an earlier collection pass";
    const auto fresh = [&] {
      std::lock_guard lock(mu_);
      for (const auto& log : posts_) {
        bool o = false, s = false;
        for (const std::string& m : log) {
          o = o || m.starts_with(overrun);
          s = s || m.starts_with(skipped);
        }
        if (o && s) return true;
      }
      return false;
    };
    bool seen;
    {
      std::jthread loop([this](std::stop_token stop) { start(false, t_, state_, stop); });
      seen = eventually(fresh, 20s, 5ms);
    }
    if (release) release();
    EXPECT_TRUE(eventually([] { return abandonedPasses() == 0; }, returnLimit, 5ms));
    EXPECT_TRUE(seen) << step;
  }

  testing::ScopedSettings scoped_;
  testing::TempDir root_;
  RunLoopSettings t_;
  AgentState state_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> posts_;
};

// Lets go a reader blocked opening a FIFO: a writer comes and goes, the reader sees the end.
void releaseFifo(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A /proc file that never yields: a FIFO without a writer blocks its reader in open().
TEST_F(StuckPass, ProcReadThatNeverEnds) {
  const std::string fifo = root_.file("proc/loadavg");
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expectLoopGetsPast("cpuLoadAverage", [&] { releaseFifo(fifo); });
}

// Varnish's collector asks ps for varnishd's CPU and memory; that ps waits on a FIFO (no
// process names of its own that tests reading the live process list could meet).
TEST_F(StuckPass, HangingPs) {
  testing::TempDir bin;
  for (const char* tool : {"awk", "sh"}) fs::create_symlink(*lookPath(tool), bin.path() / tool);
  const auto tool = [&](const std::string& name, const std::string& script) {
    testing::writeFile(bin.path() / name, "#!" + bin.file("sh") + "\n" + script);
    fs::permissions(bin.path() / name, fs::perms::owner_all);
  };
  const std::string fifo = bin.file("never");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tool("varnishstat", "echo 'MAIN.sess_conn 30 0.00 Sessions'\n");
  tool("pidof", "echo 11\n");
  tool("ps", "read line < " + fifo + "\n");
  testing::ScopedEnv path("PATH", bin.path().string());
  processUsageViaCommands() = true;
  VarnishStorage stored = initialVarnishStorage();
  stored.LastUpdateTimestamp = std::to_string(runtime().unixNow() - 60);
  ASSERT_TRUE(updateVarnishStorageFile(stored));
  writeIntegration("varnish_integration.conf", "enabled=true\n");
  expectLoopGetsPast("Varnish", [&] { releaseFifo(fifo); });
}

TEST_F(StuckPass, StatusPageThatNeverAnswers) {
  SilentListener page;
  writeIntegration("nginx_integration.conf",
                   "uri=http://127.0.0.1:" + std::to_string(page.port()) + "/nginx_status\n");
  expectLoopGetsPast("Nginx", [&] { page.close(); });
}

// Databases that accept and never speak: nothing lets the stuck call go but its own connect
// and read timeouts (10 s), which must end it.
TEST_F(StuckPass, SilentDatabases) {
  struct Case {
    std::string step, file, settings;
  };
  SilentListener db;
  const std::string hostPort = "host=127.0.0.1\nport=" + std::to_string(db.port()) + "\n";
  const std::vector<Case> cases{
      {"Mysql", "mysql_integration.conf", hostPort + "user=u\npassword=p\n"},
      {"Postgresql", "postgresql_integration.conf", hostPort + "user=u\npassword=p\nsslmode=\n"},
  };
  for (const Case& c : cases) {
    fs::remove_all(scoped_.home().path() / "integrations");
    fs::create_directories(scoped_.home().path() / "integrations");
    writeIntegration(c.file, c.settings);
    {
      std::lock_guard lock(mu_);
      posts_.clear();
    }
    expectLoopGetsPast(c.step, nullptr, 25s);
  }
}

}  // namespace
}  // namespace corvanel
