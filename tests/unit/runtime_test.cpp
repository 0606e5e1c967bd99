// Starting threads without std::terminate on a refusal, and ending the process from any thread
// while others keep logging: one status, the last line last, no crash in static destructors.
#include "base/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/fd.h"
#include "base/reused_threads.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;

TEST(StartThread, RunsTheBodyOrReportsARefusal) {
  std::atomic<int> ran{0};
  auto t = startThread([&ran](int n) { ran = n; }, 7);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  t->join();
  EXPECT_EQ(ran.load(), 7);

  runtime().threadStartRefusal = [] { return EAGAIN; };
  auto refused = startThread<std::jthread>([&ran] { ran = 9; });
  runtime().threadStartRefusal = nullptr;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "could not start a thread: resource temporarily unavailable");
  EXPECT_EQ(ran.load(), 7);
}

// A job after a finished one runs on the same thread; one given while that thread is busy gets
// a thread of its own; a thread waits at most `idle` for its next job, and the owner's end
// sends the waiting ones away.
TEST(ReusedThreads, ReusesAFinishedThreadAndLetsIdleOnesGo) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::vector<std::thread::id> ids;
  const auto record = [&] {
    const std::lock_guard lock(mu);
    ids.push_back(std::this_thread::get_id());
  };
  const auto waitFor = [](const ReusedThreads& t, std::size_t n) {
    for (int i = 0; i < 2000 && t.waiting() != n; ++i) std::this_thread::sleep_for(1ms);
    return t.waiting();
  };
  {
    ReusedThreads threads(1, 10min);
    ASSERT_TRUE(threads.run(record));
    ASSERT_EQ(waitFor(threads, 1), 1u);
    ASSERT_TRUE(threads.run(record));
    ASSERT_EQ(waitFor(threads, 1), 1u);
    // Busy: the blocked job holds the kept thread, so the next job needs another.
    std::atomic<bool> started{false}, release{false}, released{false};
    ASSERT_TRUE(threads.run([&] {
      record();
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      released = true;
    }));
    // The kept thread must have taken the blocking job (and recorded it) before the next job
    // comes, or the next one's thread could record first.
    while (!started) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(threads.waiting(), 0u);
    ASSERT_TRUE(threads.run(record));
    ASSERT_EQ(waitFor(threads, 1), 1u);
    release = true;
    // Only one may wait: the thread that comes back second ends.
    while (!released) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threads.waiting(), 1u);
    const std::lock_guard lock(mu);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_NE(ids[2], ids[3]);
  }
  ReusedThreads brief(1, 10ms);
  ASSERT_TRUE(brief.run([] {}));
  EXPECT_EQ(waitFor(brief, 0), 0u);  // waited its 10 ms and went
  runtime().threadStartRefusal = [] { return EAGAIN; };
  const auto refused = brief.run([] {});
  runtime().threadStartRefusal = nullptr;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "could not start a thread: resource temporarily unavailable");
}

// Several threads end the process at once while another keeps writing to the log and to
// standard error: one status, the line through the last-line writer and nothing after it.
TEST(ExitProcessDeathTest, FromManyThreadsAtOnceEndsOnceWithItsLastLine) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        // Like the daemon's log file: a descriptor of its own (here a copy of standard error),
        // closed by the last line under its lock.
        const int log = ::dup(STDERR_FILENO);
        std::mutex mu;
        bool closed = false;
        setLogSink([&](std::string_view line) {
          std::lock_guard lock(mu);
          if (!closed) static_cast<void>(writeAll(log, line));
        });
        setLastLineWriter([&](std::string_view line) {
          std::lock_guard lock(mu);
          const std::string text = "last: " + std::string(line);
          static_cast<void>(writeAll(log, text));
          closed = true;
        });
        std::thread chatter([] {
          for (;;) {
            writeLogLine("still collecting");
            writeStderrLine("still printing");
          }
        });
        std::vector<std::thread> exits;
        for (int i = 0; i < 8; ++i) {
          exits.emplace_back([] { exitProcessWithLine(3, "no credentials"); });
        }
        for (std::thread& t : exits) t.join();
      },
      ::testing::ExitedWithCode(3), "last: [0-9/: ]+no credentials \n$");
}

}  // namespace
}  // namespace corvanel
