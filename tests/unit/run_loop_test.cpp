// The run loop with its task bodies replaced and one agent second shrunk to a few milliseconds:
// start-up steps, the first post, task periods, and the remote pause that stops the posting.
#include "agent/run_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "agent/pass_watchdog.h"
#include "agent/snapshot.h"
#include "base/console.h"
#include "base/runtime.h"
#include "base/send_data_log.h"
#include "fake_service/fake_service.h"
#include "service/send_data.h"
#include "state/local_storage.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;

// The posted document's "description", read back from the text the loop hands to send.
nlohmann::json descriptionOf(const EncodedSnapshot& s) {
  return nlohmann::json::parse(s.value())["data"]["description"];
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([](std::string_view) {});
    clearCorvanelLogs();
    runtime().sendDataStall = kSendDataDefaultStall;
    t_.second = 10ms;
    // A pass takes time (a real one samples for a second): two agent seconds here.
    t_.collect = [this] {
      Data d;
      d.Description.Hostname = "pass" + std::to_string(++passes_);
      if (passes_ > 1) std::this_thread::sleep_for(20ms);
      return d;
    };
    t_.checkPause = [this] {
      ++checks_;
      return std::pair<bool, std::int64_t>{paused_.load(), 1'900'000'000};
    };
    t_.send = [this](const EncodedSnapshot& s) {
      std::lock_guard lock(mu_);
      sent_.push_back(descriptionOf(s)["hostname"]);
    };
  }
  void TearDown() override {
    setLogSink(nullptr);
    runtime().threadStartRefusal = nullptr;
  }

  // Runs the loop for the given wall time, then stops it and waits for its tasks.
  void runFor(std::chrono::milliseconds wall) {
    std::jthread loop([this](std::stop_token stop) { start(false, t_, state_, stop); });
    std::this_thread::sleep_for(wall);
    loop.request_stop();
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  testing::ScopedSettings scoped_;
  RunLoopSettings t_;
  AgentState state_;
  std::atomic<int> passes_{0};
  std::atomic<int> checks_{0};
  std::atomic<bool> paused_{false};
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST_F(RunLoop, StartRecordsAndPostsTheFirstSnapshotAtOnce) {
  t_.unixNow = [] { return std::int64_t{1'700'000'000}; };
  runFor(150ms);  // 15 agent seconds
  EXPECT_EQ(getPid(), std::to_string(::getpid()));
  EXPECT_EQ(getItemFromLocalStorage("start_time"), "1700000000");
  const auto posts = sent();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0], "pass1");  // the snapshot taken before the loop
  // Periods: 60 s for sending and collecting, 300 s for the pause check.
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_EQ(passes_.load(), 2);
  EXPECT_EQ(checks_.load(), 1);
}

TEST_F(RunLoop, TasksRepeatWithTheirPeriods) {
  t_.getDataStall = 3;
  runtime().sendDataStall = 5;
  t_.checkPauseStall = 4;
  runFor(400ms);  // 40 agent seconds
  // Each kind about once per period (plus up to one loop second); generous bounds for a
  // loaded machine, tight enough to catch a kind that runs twice at a time or never repeats.
  // Collection: the first pass plus one per 3 to 4 s; sending every 5 to 6 s; checks every 4 to
  // 5 s.
  EXPECT_GE(passes_.load(), 9);
  EXPECT_LE(passes_.load(), 15);
  EXPECT_GE(sent().size(), 6u);
  EXPECT_LE(sent().size(), 9u);
  EXPECT_GE(checks_.load(), 7);
  EXPECT_LE(checks_.load(), 11);
}

TEST_F(RunLoop, PidFileFailureStartsNothing) {
  settings().pidFile = scoped_.home().file("missing-dir/corvanel.pid");
  runFor(50ms);
  EXPECT_EQ(passes_.load(), 0);
  EXPECT_TRUE(sent().empty());
  const auto logs = copyCorvanelLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_THAT(logs.back(), ::testing::HasSubstr("could not set pid: open "));
}

// The system refuses the first pass's thread and the first cycle's three: that pass runs in
// place, each kind says it skips that run, and the next cycle starts it; the loop goes on.
TEST_F(RunLoop, RefusedThreadSkipsThatTaskRun) {
  std::atomic<int> refused{0};
  runtime().threadStartRefusal = [&refused] { return refused.fetch_add(1) < 4 ? EAGAIN : 0; };
  runFor(150ms);
  std::vector<std::string> skips;
  for (const std::string& line : copyCorvanelLogs()) {
    if (line.find("Skipping") != std::string::npos) skips.push_back(line.substr(20));
  }
  const std::string why =
      " task this time: could not start a thread: resource temporarily "
      "unavailable ";
  EXPECT_THAT(
      skips, ::testing::ElementsAre("Skipping the pause check" + why,
                                    "Skipping the collection" + why, "Skipping the sending" + why));
  EXPECT_EQ(sent(), std::vector<std::string>{"pass1"});
  EXPECT_EQ(passes_.load(), 2);
  EXPECT_EQ(checks_.load(), 1);
}

TEST_F(RunLoop, RemotePauseStopsPostingAfterSevenAnswersAndResumes) {
  t_.checkPauseStall = 1;
  runtime().sendDataStall = 1;
  paused_ = true;
  ::testing::internal::CaptureStdout();
  runFor(300ms);
  EXPECT_EQ(state_.isCorvanelPausedOnRemote.load(), 7);
  const std::size_t whilePaused = sent().size();
  std::this_thread::sleep_for(50ms);
  {
    // Nothing posts while paused: run again from the paused state.
    const int before = checks_.load();
    runFor(100ms);
    EXPECT_GT(checks_.load(), before);
  }
  EXPECT_EQ(sent().size(), whilePaused);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::StartsWith("corvanel is paused until 1900000000. Try 'corvanel unpause' "
                                    "first.\n"));
  paused_ = false;
  runFor(100ms);
  EXPECT_EQ(state_.isCorvanelPausedOnRemote.load(), 0);
  EXPECT_GT(sent().size(), whilePaused);
}

// The second pass hangs past its budget: it is abandoned with an entry naming its step, the
// first pass's snapshot is withdrawn rather than posted again as if new, and the third pass runs
// on time and is posted.
TEST_F(RunLoop, OverrunPassIsAbandonedAndTheNextOnePosted) {
  t_.getDataStall = 20;
  t_.passBudget = 15;
  runtime().sendDataStall = 1;
  drainSendDataLog();
  std::atomic<bool> release{false};
  std::atomic<int> withdrawnBeforeThird{-1};
  t_.collect = [&] {
    const int n = ++passes_;
    if (n == 2) {
      const PassStep step("slow collector");
      while (!release) std::this_thread::sleep_for(2ms);
    }
    if (n == 3) withdrawnBeforeThird = state_.atomicServerData.load() == nullptr;
    Data d;
    d.Description.Hostname = "pass" + std::to_string(n);
    return d;
  };
  runFor(400ms);
  release = true;
  for (int i = 0; i < 500 && abandonedPasses() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(abandonedPasses(), 0u);

  std::vector<std::string> messages;
  for (const SendDataLog& e : drainSendDataLog()) messages.push_back(e.Message);
  EXPECT_THAT(messages, ::testing::ElementsAre(::testing::StartsWith(
                            "Collection pass still in slow collector after 15 seconds")));
  EXPECT_EQ(withdrawnBeforeThird.load(), 1);
  const auto posts = sent();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.front(), "pass1");
  EXPECT_THAT(posts, ::testing::Contains("pass3"));
  EXPECT_THAT(posts, ::testing::Not(::testing::Contains("pass2")));
}

// A post lost on the way shortens the period to 5 seconds and the next try posts the same
// snapshot: the very bytes of the first try, encoded once per pass however often they go out.
TEST_F(RunLoop, RetryPostsTheSameTextWithoutEncodingAgain) {
  fake::FakeService svc;
  settings().coreUrl = svc.coreBase();
  testing::writeFile(settings().configFileStore,
                     "uid=u1\npassword=p1\nnode_url=" + svc.nodeBase() + "\n");
  svc.setReply(fake::Endpoint::Statistics, fake::Reply::dropped());
  t_.getDataStall = 100'000;  // no pass after the first cycle's
  std::atomic<int> encodes{0};
  t_.encode = [&encodes](Data d) {
    ++encodes;
    return encodeSnapshot(std::move(d));
  };
  t_.send = [this](const EncodedSnapshot& s) {
    sendData(false, s, t_.unixNow, hostUpdateCommands());
  };
  {
    std::jthread loop([this](std::stop_token stop) { start(false, t_, state_, stop); });
    ASSERT_TRUE(svc.waitForRequests(fake::Endpoint::Statistics, 4, 60s));
  }
  EXPECT_EQ(passes_.load(), 2);
  EXPECT_EQ(encodes.load(), 2);
  // Whether the first cycle posted the first pass or already the second, every later post is a
  // retry of the second one's text.
  std::map<std::string, std::set<std::string>> bodiesByPass;
  std::size_t posts = 0;
  for (const auto& post : svc.requestsTo(fake::Endpoint::Statistics)) {
    const auto pass = nlohmann::json::parse(post.body)["data"]["description"]["hostname"];
    bodiesByPass[pass.get<std::string>()].insert(post.body);
    ++posts;
  }
  ASSERT_GE(posts, 4u);
  ASSERT_TRUE(bodiesByPass.contains("pass2"));
  EXPECT_EQ(bodiesByPass["pass2"].size(), 1u);
  for (const auto& [pass, bodies] : bodiesByPass) EXPECT_EQ(bodies.size(), 1u) << pass;
}

// The pass budget is 50 agent seconds, but never under 5 real ones: a real pass does not get
// shorter with the second.
TEST(RunLoopDefaults, PassBudgetFollowsTheSecondDownToFiveRealSeconds) {
  testing::ScopedSettings scoped;
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
      {1000, 50}, {100, 50}, {60, 84}, {20, 250}, {3, 1667}};
  for (const auto& [ms, budget] : cases) {
    settings().agentSecondMs = ms;
    EXPECT_EQ(defaultRunLoopSettings(systemUnixNow).passBudget, budget) << ms;
  }
}

// A millisecond second and one-second periods: the three kinds run side by side thousands of
// times (under ThreadSanitizer too). No kind ever runs twice at once, and every post carries a
// whole snapshot of a pass already taken, never an older one than the post before.
TEST_F(RunLoop, ManyFastCyclesKeepEachKindSingleAndSnapshotsWhole) {
  t_.second = 1ms;
  t_.getDataStall = 1;
  t_.checkPauseStall = 1;
  runtime().sendDataStall = 1;
  struct InFlight {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
    void enter() {
      const int n = now.fetch_add(1) + 1;
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
    }
    void leave() { now.fetch_sub(1); }
  } collecting, checking, sending;
  std::atomic<int> passes{0};
  t_.collect = [&] {
    collecting.enter();
    Data d;
    const int n = ++passes;
    d.Description.Hostname = "pass" + std::to_string(n);
    d.Description.Os = std::to_string(n);
    collecting.leave();
    return d;
  };
  // Paused for a stretch now and then, so posting stops and starts again.
  std::atomic<int> checks{0};
  t_.checkPause = [&] {
    checking.enter();
    const bool paused = (++checks / 20) % 4 == 3;
    checking.leave();
    return std::pair<bool, std::int64_t>{paused, 1'900'000'000};
  };
  std::vector<int> posted;  // only the sending task touches it while the loop runs
  std::atomic<bool> torn{false};
  t_.send = [&](const EncodedSnapshot& s) {
    sending.enter();
    const nlohmann::json description = descriptionOf(s);
    const int n = std::stoi(description["os"].get<std::string>());
    if (description["hostname"] != "pass" + std::to_string(n)) torn = true;
    posted.push_back(n);
    sending.leave();
  };
  ::testing::internal::CaptureStdout();  // the pause notices
  runFor(2000ms);
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(collecting.most.load(), 1);
  EXPECT_EQ(checking.most.load(), 1);
  EXPECT_EQ(sending.most.load(), 1);
  EXPECT_FALSE(torn.load());
  // Roughly one run of each kind per two milliseconds; a loaded machine gets far fewer.
  EXPECT_GE(passes.load(), 100);
  EXPECT_GE(checks.load(), 100);
  EXPECT_GE(posted.size(), 50u);
  EXPECT_TRUE(std::is_sorted(posted.begin(), posted.end()));
  EXPECT_LE(posted.back(), passes.load());
}

TEST(PauseAnswers, CounterAndNotice) {
  AgentState state;
  testing::TempDir dir;
  for (int i = 1; i <= 7; ++i) {
    applyPauseAnswer(state, 6, true, 42);
    EXPECT_EQ(state.isCorvanelPausedOnRemote.load(), i);
  }
  ::testing::internal::CaptureStdout();
  applyPauseAnswer(state, 6, true, 42);
  applyPauseAnswer(state, 6, true, 42);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "corvanel is paused until 42. Try 'corvanel unpause' first.\n"
            "corvanel is paused until 42. Try 'corvanel unpause' first.\n");
  EXPECT_EQ(state.isCorvanelPausedOnRemote.load(), 7);
  applyPauseAnswer(state, 6, false, 0);
  EXPECT_EQ(state.isCorvanelPausedOnRemote.load(), 0);
}

}  // namespace
}  // namespace corvanel
