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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/collection_pass.h"
#include "agent/run_loop.h"
#include "agent/snapshot.h"
#include "base/console.h"
#include "base/exec.h"
#include "base/runtime.h"
#include "integrations/varnish/varnish.h"
#include "stats/host_collectors.h"
#include "support/polling.h"
#include "support/silent_listener.h"
#include "support/slow_page.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::SilentListener;
using testing::SlowPage;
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
    ctx_ = realCollectionContext();
    ctx_.memory = std::make_shared<HostMemory>();
    CollectionContext& h = ctx_;
    h.paths.proc = root_.file("proc");
    h.paths.etc = root_.file("etc");
    h.wait = [](auto) {};
    h.statMount = [](const std::string&) -> Result<DiskSpace> {
      return DiskSpace{1000, 600, 400, 40};
    };
    h.userName = [](std::uint32_t) { return std::string("root"); };
    h.findCommand = testing::commandsWhere([](std::string_view) { return false; });
    h.runCommand = [](std::string_view, const std::vector<std::string>&, const ExecOptions&) {
      return Result<std::string>(fail("exec: not started"));
    };
    setLogSink([](std::string_view) {});
    drainSendDataLog();
    runtime().sendDataStall = 1;
    t_.second = 20ms;
    t_.collect = [this] { return getData(ctx_); };
    t_.checkPause = [] { return std::pair<bool, std::int64_t>{false, 0}; };
    t_.send = [this](const EncodedSnapshot& s) {
      const nlohmann::json doc = nlohmann::json::parse(s.value());
      std::vector<std::string> messages;
      for (const auto& entry : doc["data"]["log"]) messages.push_back(entry["message"]);
      std::lock_guard lock(mu_);
      posts_.push_back(std::move(messages));
    };
  }
  void TearDown() override {
    // A late integration still running reads the hooks: it must be back before they change.
    EXPECT_TRUE(eventually([] { return stepJobsRunning() == 0; }, 30s, 5ms));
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

  // An integration that does not return: the pass gives it up alone. A post carries its late
  // entry, a later one the skip of it while it still runs, and no pass is dropped meanwhile.
  void expectIntegrationLate(const std::string& name, const std::function<void()>& release,
                             std::chrono::seconds returnLimit = 10s) {
    expectPosts(lateMessage(name), skipMessage(name), "Collection pass", release, returnLimit);
  }

  static std::string lateMessage(const std::string& name) {
    return name + " gave no result within its ";
  }
  static std::string skipMessage(const std::string& name) {
    return "Skipped " + name + ": its run in an earlier collection pass has not returned";
  }

  // Runs the loop until a post carries an entry starting with `first` and the same or a later
  // post one starting with `then`; no post up to that one may carry an entry starting with
  // `never`. Then lets the stuck call go with release (if any) and waits for it to return.
  void expectPosts(const std::string& first, const std::string& then, const std::string& never,
                   const std::function<void()>& release, std::chrono::seconds returnLimit) {
    const auto has = [](const std::vector<std::string>& log, const std::string& prefix) {
      return std::ranges::any_of(log, [&](const std::string& m) { return m.starts_with(prefix); });
    };
    std::size_t upTo = 0;
    const auto seen = [&] {
      std::lock_guard lock(mu_);
      bool firstSeen = false;
      for (std::size_t i = 0; i < posts_.size(); ++i) {
        firstSeen = firstSeen || has(posts_[i], first);
        if (firstSeen && has(posts_[i], then)) {
          upTo = i + 1;
          return true;
        }
      }
      return false;
    };
    bool both;
    {
      std::jthread loop([this](std::stop_token stop) { start(false, t_, state_, stop); });
      both = eventually(seen, 20s, 5ms);
    }
    if (release) release();
    EXPECT_TRUE(eventually([] { return abandonedPasses() == 0; }, returnLimit, 5ms));
    EXPECT_TRUE(eventually([] { return stepJobsRunning() == 0; }, returnLimit, 5ms));
    EXPECT_TRUE(both) << first << " / " << then;
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < upTo; ++i) EXPECT_FALSE(has(posts_[i], never));
  }

  // Runs the loop at an agent second of `second` until the snapshots of its first `passes`
  // passes have all been posted (a pass given up on as a whole is never posted), and returns
  // them in pass order; empty when that did not happen within a minute.
  std::vector<Data> postedPasses(int passes, std::chrono::milliseconds second) {
    t_.second = second;
    std::atomic<int> begun{0};
    t_.collect = [this, &begun] {
      const std::string tag = "pass " + std::to_string(++begun);
      Data d = getData(ctx_);
      d.Description.Hostname = tag;
      return d;
    };
    // Each pass as it was encoded, kept once a post carried it.
    std::map<std::string, Data> encoded, posted;
    t_.encode = [&](Data d) {
      {
        std::lock_guard lock(mu_);
        encoded.try_emplace(d.Description.Hostname, d);
      }
      return encodeSnapshot(std::move(d));
    };
    t_.send = [&](const EncodedSnapshot& s) {
      const std::string tag = nlohmann::json::parse(s.value())["data"]["description"]["hostname"];
      std::lock_guard lock(mu_);
      posted.try_emplace(tag, encoded.at(tag));
    };
    const auto all = [&] {
      std::lock_guard lock(mu_);
      for (int i = 1; i <= passes; ++i) {
        if (!posted.contains("pass " + std::to_string(i))) return false;
      }
      return true;
    };
    bool done;
    {
      std::jthread loop([this](std::stop_token stop) { start(false, t_, state_, stop); });
      done = eventually(all, 60s, 5ms);
    }
    std::vector<Data> out;
    for (int i = 1; done && i <= passes; ++i) out.push_back(posted.at("pass " + std::to_string(i)));
    return out;
  }

  testing::ScopedSettings scoped_;
  testing::TempDir root_;
  CollectionContext ctx_;
  RunLoopSettings t_;
  AgentState state_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> posts_;
};

IntegrationStatus statusOf(const Data& d, const std::string& name) {
  if (d.IntegrationsStatus) {
    for (const IntegrationStatus& e : *d.IntegrationsStatus) {
      if (e.Name == name) return e;
    }
  }
  ADD_FAILURE() << "no entry " << name;
  return {};
}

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

// Varnish's collector runs varnishstat again after its quick test; that run never ends until
// let go (a runner of the test's own: no process names that tests reading the live process list
// could meet).
TEST_F(StuckPass, HangingCommand) {
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    int runs = 0;
  };
  const auto hold = std::make_shared<Hold>();
  ctx_.findCommand =
      testing::commandsWhere([](std::string_view name) { return name == "varnishstat"; });
  ctx_.runCommand = [hold](std::string_view program, const std::vector<std::string>&,
                           const ExecOptions&) -> Result<std::string> {
    if (program != "varnishstat") return fail("exec: not started");
    std::unique_lock lock(hold->mu);
    if (hold->runs++ == 0) return std::string("MAIN.sess_conn 30 0.00 Sessions\n");
    hold->cv.wait(lock, [&] { return hold->released; });
    return fail("exec: not started");
  };
  const auto release = [hold] {
    std::lock_guard lock(hold->mu);
    hold->released = true;
    hold->cv.notify_all();
  };
  VarnishStorage stored = initialVarnishStorage();
  stored.LastUpdateTimestamp = std::to_string(ctx_.unixNow() - 60);
  ASSERT_TRUE(updateVarnishStorageFile(stored));
  writeIntegration("varnish_integration.conf", "enabled=true\n");
  expectIntegrationLate("Varnish", release);
}

TEST_F(StuckPass, StatusPageThatNeverAnswers) {
  SilentListener page;
  writeIntegration("nginx_integration.conf",
                   "uri=http://127.0.0.1:" + std::to_string(page.port()) + "/nginx_status\n");
  expectIntegrationLate("Nginx", [&] { page.close(); });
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
    expectIntegrationLate(c.step, nullptr, 25s);
  }
}

// Three sound pages that each take 9 agent seconds to answer: a quick test and a collector ask
// once each, 54 seconds one integration after the other, over the 50-second budget. Side by
// side they take 18, and every pass is posted whole, with its three records.
TEST_F(StuckPass, ThreeSlowPagesAreCollectedInEveryPass) {
  const auto second = 100ms;
  const std::string fixtures = CORVANEL_FIXTURES;
  SlowPage nginx(testing::readFile(fixtures + "/nginx/status.txt"), 9 * second);
  SlowPage apache(testing::readFile(fixtures + "/apache/status.txt"), 9 * second);
  SlowPage fpm(testing::readFile(fixtures + "/fpm/status_full.json"), 9 * second);
  writeIntegration("nginx_integration.conf", "uri=" + nginx.url("/status") + "\n");
  writeIntegration("apache_integration.conf", "uri=" + apache.url("/server-status?auto") + "\n");
  writeIntegration("fpm_integration.conf", "uri=" + fpm.url("/status?json&full") + "\n");

  const std::vector<Data> passes = postedPasses(3, second);
  ASSERT_EQ(passes.size(), 3u) << "a pass was not posted";
  for (std::size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i + 1));
    const Data& d = passes[i];
    EXPECT_GT(d.Statistics.MemoryUsage.Total, 0u);
    for (const char* name : {"Nginx", "Apache", "Fpm"}) {
      EXPECT_EQ(statusOf(d, name), (IntegrationStatus{name, 0, 1, 1}));
    }
    const std::string* ip = d.Apache.field("ip");
    EXPECT_TRUE(ip != nullptr && *ip == "127.0.0.1");
    // Earlier passes lay the counters' baselines down; by the third both give rates.
    if (i == 2) {
      EXPECT_FALSE(d.Nginx.Skip);
      EXPECT_FALSE(d.Fpm.Skip);
    }
    // Nothing late, skipped or overrun.
    EXPECT_THAT(messagesOf(d.Log),
                ::testing::Not(::testing::Contains(
                    ::testing::AnyOf(HasSubstr("collection pass"), HasSubstr("Collection pass")))));
  }
}

// Six pages that never answer (each request gives up after 10 real seconds, 100 agent seconds
// here): every pass is posted on time with the host's figures, each of the six late in it or
// still running from an earlier pass, status 0.
TEST_F(StuckPass, SixSilentPagesAreReportedInEveryPass) {
  std::vector<std::unique_ptr<SilentListener>> pages;
  const auto page = [&] {
    pages.push_back(std::make_unique<SilentListener>());
    return "http://127.0.0.1:" + std::to_string(pages.back()->port());
  };
  const std::string user = "\nusername=u\npassword=p\n";
  writeIntegration("nginx_integration.conf", "uri=" + page() + "/status\n");
  writeIntegration("apache_integration.conf", "uri=" + page() + "/server-status?auto\n");
  writeIntegration("fpm_integration.conf", "uri=" + page() + "/status?json\n");
  writeIntegration("haproxy_integration.conf", "uri=" + page() + "/stats;csv\n");
  writeIntegration("rabbitmq_integration.conf", "uri=" + page() + user);
  writeIntegration("couchdb_integration.conf", "uri=" + page() + user);

  const std::vector<Data> passes = postedPasses(3, 100ms);
  for (auto& p : pages) p->close();
  ASSERT_EQ(passes.size(), 3u) << "a pass was not posted";
  for (std::size_t i = 0; i < passes.size(); ++i) {
    SCOPED_TRACE("pass " + std::to_string(i + 1));
    const Data& d = passes[i];
    EXPECT_GT(d.Statistics.MemoryUsage.Total, 0u);
    const std::vector<std::string> log = messagesOf(d.Log);
    for (const char* name : {"Nginx", "Apache", "Fpm", "HAProxy", "RabbitMQ", "CouchDB"}) {
      EXPECT_EQ(statusOf(d, name), (IntegrationStatus{name, 0, 1, 0}));
      const auto reported = [&](const std::string& m) {
        return m.starts_with(lateMessage(name)) || m == skipMessage(name);
      };
      EXPECT_EQ(std::ranges::count_if(log, reported), 1) << name;
    }
    EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr("Collection pass"))));
  }
  // The first pass gave each of them up by the deadline it names.
  EXPECT_THAT(messagesOf(passes[0].Log),
              ::testing::Contains(::testing::StartsWith("CouchDB gave no result within its ")));
}

}  // namespace
}  // namespace corvanel
