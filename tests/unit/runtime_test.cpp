// Starting threads without std::terminate on a refusal, and ending the process from any thread
// while others keep logging: one status, the last line last, no crash in static destructors.
#include "base/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"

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
          if (!closed) static_cast<void>(::write(log, line.data(), line.size()));
        });
        setLastLineWriter([&](std::string_view line) {
          std::lock_guard lock(mu);
          const std::string text = "last: " + std::string(line);
          static_cast<void>(::write(log, text.data(), text.size()));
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
