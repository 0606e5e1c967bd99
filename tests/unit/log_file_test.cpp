// The rotating log: dated names, pruning after 168 hours by the date in the name, stray files,
// recovery after a failed rename, the size limit and the free-space floor (both injected small),
// and setupLog's periodic rotation with an injected day and clock.
#include "app/log_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/daemon.h"
#include "base/console.h"
#include "base/runtime.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

system_clock::time_point utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute};
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates in names are local dates; the cases below are written for UTC.
    tz_.emplace("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
  std::string live() const { return dir_.file("corvanel.log"); }
  UniqueFd openLive() const {
    return UniqueFd(openRetry(live(), O_WRONLY | O_APPEND | O_CREAT, 0640));
  }
  // Limits under which the file system always has room (the machine's own may not).
  static LogLimits roomy() {
    LogLimits limits;
    limits.freeSpace = [](const std::string&) -> Result<std::uint64_t> { return 1ULL << 40; };
    return limits;
  }
  // A LogFile whose rotations happen at *now.
  std::shared_ptr<LogFile> make(const system_clock::time_point* now,
                                LogLimits limits = roomy()) const {
    return NewLogFile(
        live(), openLive(), [now] { return *now; }, std::move(limits));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every file's content, the live one and the dated ones.
  std::string allLogs() const {
    std::string all;
    for (const auto& n : names()) all += readFile(dir_.path() / n);
    return all;
  }

  TempDir dir_;
  std::optional<testing::ScopedEnv> tz_;
};

TEST(LogDate, EightDigitCalendarDatesOnly) {
  EXPECT_EQ(parseLogDate("20240131").value(), utc(2024, 1, 31));
  EXPECT_EQ(parseLogDate("20240229").value(), utc(2024, 2, 29));
  // The first and last whole days a time point can hold.
  EXPECT_EQ(parseLogDate("16770922").value(), utc(1677, 9, 22));
  EXPECT_EQ(parseLogDate("22620411").value(), utc(2262, 4, 11));
  for (const char* bad :
       {"", "old", "2024013", "202401311", "20240230", "20231301", "20240100", "2024-1-31",
        "+2024013", "20240131\n", "22620412", "22630101", "99991231", "16770921", "00000101"}) {
    EXPECT_FALSE(parseLogDate(bad).has_value()) << bad;
  }
}

TEST_F(LogFileTest, RotationRenamesToTheLocalDateAndStartsAFreshFile) {
  system_clock::time_point now = utc(2024, 1, 31, 23, 30);
  auto log = make(&now);
  ASSERT_EQ(log->Write("before\n").value(), 7u);
  ASSERT_TRUE(log->Rotate().has_value());
  EXPECT_EQ(readFile(live() + ".20240131"), "before\n");
  EXPECT_EQ(readFile(live()), "");
  EXPECT_EQ(testing::fileMode(live()), 0640u);
  ASSERT_TRUE(log->Write("after\n").has_value());
  EXPECT_EQ(readFile(live()), "after\n");

  // The live file deleted under the running writer: lines go nowhere visible until the next
  // rotation, which starts a new file without renaming anything.
  std::filesystem::remove(live());
  now += hours{24};
  ASSERT_TRUE(log->Rotate().has_value());
  ASSERT_TRUE(log->Write("again\n").has_value());
  EXPECT_EQ(readFile(live()), "again\n");
  EXPECT_THAT(names(), ElementsAre("corvanel.log", "corvanel.log.20240131"));

  log->WriteLast("last\n");
  EXPECT_FALSE(log->Write("late\n").has_value());
  EXPECT_EQ(readFile(live()), "again\nlast\n");
}

TEST_F(LogFileTest, DatedFilesGoOnce168HoursPassedSinceMidnightUtcOfTheirDate) {
  struct Case {
    system_clock::time_point rotation;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {utc(2024, 1, 29, 23, 59), {"corvanel.log.20240123", "corvanel.log.20240125"}},
      {utc(2024, 1, 30, 0, 1), {"corvanel.log.20240125"}},
      {utc(2024, 1, 31, 23, 59), {"corvanel.log.20240125"}},
      {utc(2024, 2, 1, 0, 1), {}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    writeFile(live() + ".20240123", "x");
    writeFile(live() + ".20240125", "x");
    system_clock::time_point now = c.rotation;
    auto log = make(&now);
    ASSERT_TRUE(log->Rotate().has_value());
    std::vector<std::string> expected = {"corvanel.log", "corvanel.log." + localDateText(now)};
    expected.insert(expected.end(), c.left.begin(), c.left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(names(), ElementsAreArray(expected)) << localDateText(now);
  }
}

TEST_F(LogFileTest, StrayFilesReportAFailureAndStopPruningWhereTheySort) {
  system_clock::time_point now = utc(2024, 3, 1, 12);
  // ".old" sorts after the dated files: they are pruned, then the stray one is reported.
  writeFile(live() + ".20240101", "x");
  writeFile(live() + ".old", "x");
  auto log = make(&now);
  auto st = log->Rotate();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr("\"old\""));
  EXPECT_THAT(names(), ElementsAre("corvanel.log", "corvanel.log.20240301", "corvanel.log.old"));
  ASSERT_TRUE(log->Write("still logging\n").has_value());  // the new live file is open

  // "-old" sorts before every dated file ('-' < '.'): nothing is pruned any more.
  std::filesystem::remove(live() + ".old");
  writeFile(live() + "-old", "x");
  writeFile(live() + ".20240102", "x");
  now = utc(2024, 3, 2, 12);
  st = log->Rotate();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr("corvanel.log-old"));
  EXPECT_THAT(names(), ElementsAre("corvanel.log", "corvanel.log-old", "corvanel.log.20240102",
                                   "corvanel.log.20240301", "corvanel.log.20240302"));
}

TEST_F(LogFileTest, AFileDatedPastTheClocksRangeIsAStrayFile) {
  system_clock::time_point now = utc(2024, 3, 1, 12);
  writeFile(live() + ".20240101", "x");
  writeFile(live() + ".22630101", "x");
  auto log = make(&now);
  const auto st = log->Rotate();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr("\"22630101\""));
  EXPECT_THAT(names(),
              ElementsAre("corvanel.log", "corvanel.log.20240301", "corvanel.log.22630101"));
}

TEST_F(LogFileTest, PatternCharactersInTheLogNameAreLiteral) {
  // As a glob, "a[1].log*" would match "a1.log.20000101" and delete it.
  const std::string name = dir_.file("a[1].log");
  writeFile(dir_.file("a1.log.20000101"), "unrelated");
  writeFile(name + ".20000101", "old");
  system_clock::time_point now = utc(2024, 3, 1);
  auto log = NewLogFile(name, UniqueFd(), [&now] { return now; });
  ASSERT_TRUE(log->Rotate().has_value());
  EXPECT_THAT(names(), ElementsAre("a1.log.20000101", "a[1].log"));
}

TEST_F(LogFileTest, AFailedRenameKeepsLoggingToTheLiveFile) {
  system_clock::time_point now = utc(2024, 1, 31, 12);
  // A directory in the way of the dated name makes the rename fail.
  std::filesystem::create_directories(live() + ".20240131/occupied");
  auto log = make(&now);
  ASSERT_TRUE(log->Write("one\n").has_value());
  const auto st = log->Rotate();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr("rename " + live()));
  ASSERT_TRUE(log->Write("two\n").has_value());
  EXPECT_EQ(readFile(live()), "one\ntwo\n");
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(LogFileTest, TheSizeLimitStopsTheFileWithOneLineUntilTheNextRotation) {
  system_clock::time_point now = utc(2024, 1, 31, 12);
  LogLimits limits = roomy();
  limits.sizeLimit = 4096;
  auto log = make(&now, limits);
  const std::string line(99, 'x');
  int written = 0;
  while (log->Write(line + "\n").has_value()) ++written;
  const std::string capped = readFile(live());
  EXPECT_LE(capped.size(), 4096u);
  EXPECT_GT(capped.size(), 4096u - 100);  // lines went in as long as one and the notice fit
  const auto lines = linesOf(capped);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(written) + 1);
  EXPECT_EQ(lines[written - 1], line);
  EXPECT_THAT(lines.back(), ::testing::EndsWith("log file reached its size limit of 4096 bytes; "
                                                "writing resumes at the next rotation"));

  // Dropped from here on, short lines and the last line included, and said only once.
  const auto refused = log->Write("short\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("size limit"));
  EXPECT_EQ(readFile(live()), capped);

  ASSERT_TRUE(log->Rotate().has_value());
  EXPECT_EQ(readFile(live() + ".20240131"), capped);
  ASSERT_TRUE(log->Write("after rotation\n").has_value());
  log->WriteLast("last\n");
  EXPECT_EQ(readFile(live()), "after rotation\nlast\n");
}

TEST_F(LogFileTest, AFileAlreadyOverTheLimitGetsNothingMore) {
  // An earlier daemon's file, appended to by the launcher.
  const std::string earlier(5000, 'e');
  writeFile(live(), earlier);
  system_clock::time_point now = utc(2024, 1, 31, 12);
  LogLimits limits = roomy();
  limits.sizeLimit = 4096;
  auto log = make(&now, limits);
  EXPECT_FALSE(log->Write("x\n").has_value());
  log->WriteLast("last\n");
  EXPECT_EQ(readFile(live()), earlier);
}

TEST_F(LogFileTest, WritingStopsWhileFreeSpaceIsBelowTheFloor) {
  system_clock::time_point now = utc(2024, 1, 31, 12);
  std::uint64_t free = 1ULL << 30;
  LogLimits limits;
  limits.freeSpaceFloor = 64ULL << 20;
  limits.spaceCheckInterval = steady_clock::duration::zero();
  limits.freeSpace = [&free](const std::string&) -> Result<std::uint64_t> { return free; };
  auto log = make(&now, limits);

  ASSERT_TRUE(log->Write("one\n").has_value());
  free = (64ULL << 20) - 1;
  EXPECT_FALSE(log->Write("dropped\n").has_value());
  EXPECT_FALSE(log->Write("dropped too\n").has_value());
  free = 64ULL << 20;
  ASSERT_TRUE(log->Write("two\n").has_value());

  const auto lines = linesOf(readFile(live()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_THAT(lines[1], HasSubstr("log writing paused: less than 64 MiB free"));
  EXPECT_THAT(lines[2], HasSubstr("log writing resumed"));
  EXPECT_EQ(lines[3], "two");
}

TEST_F(LogFileTest, FreeSpaceIsAskedAtMostOncePerIntervalAndAFailedAskAllowsWriting) {
  system_clock::time_point now = utc(2024, 1, 31, 12);
  int asked = 0;
  LogLimits limits;
  limits.spaceCheckInterval = hours{1};
  limits.freeSpace = [&asked](const std::string& path) -> Result<std::uint64_t> {
    ++asked;
    return fail("statvfs " + path + ": input/output error");
  };
  auto log = make(&now, limits);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(log->Write("line\n").has_value());
  EXPECT_EQ(asked, 1);

  // The real probe on the test's own directory.
  const auto free = freeSpaceOf(dir_.path().string());
  ASSERT_TRUE(free.has_value()) << free.error().message;
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(freeSpaceOf(dir_.file("missing/dir")).has_value());
}

TEST_F(LogFileTest, WriteWithoutAStreamFails) {
  auto log = NewLogFile(live(), UniqueFd());
  EXPECT_FALSE(log->Write("x").has_value());
}

// Routine lines (here those starting "ok") wait in memory; the first of a run, any other line,
// the window, rotation and the last line write them, in their order.
TEST_F(LogFileTest, RoutineLinesAreHeldUntilAnotherLineTheWindowRotationOrTheEnd) {
  system_clock::time_point wall = utc(2024, 1, 31, 12);
  steady_clock::time_point now{hours(1)};
  LogHolding holding{.window = minutes(10),
                     .routine = [](std::string_view line) { return line.starts_with("ok"); },
                     .now = [&now] { return now; }};
  auto log = NewLogFile(
      live(), openLive(), [&wall] { return wall; }, roomy(), holding);
  const auto write = [&](std::string_view line) { ASSERT_TRUE(log->Write(line).has_value()); };

  write("started\n");
  write("ok 1\n");  // the first of a run: posting works
  write("ok 2\n");
  now += minutes(9);
  write("ok 3\n");
  EXPECT_EQ(readFile(live()), "started\nok 1\n");
  EXPECT_EQ(log->heldDue(), steady_clock::time_point{hours(1) + minutes(10)});
  write("failed\n");
  EXPECT_EQ(readFile(live()), "started\nok 1\nok 2\nok 3\nfailed\n");
  EXPECT_EQ(log->heldDue(), std::nullopt);

  write("ok 4\n");
  write("ok 5\n");
  now += minutes(10);
  write("ok 6\n");  // ok 5 has waited the window
  EXPECT_EQ(readFile(live()), "started\nok 1\nok 2\nok 3\nfailed\nok 4\nok 5\nok 6\n");

  // The flusher's check: only once the oldest held line is the window old.
  write("ok 7\n");
  now += minutes(9);
  log->FlushIfDue();
  EXPECT_THAT(readFile(live()), Not(HasSubstr("ok 7")));
  now += minutes(1);
  log->FlushIfDue();
  EXPECT_THAT(readFile(live()), HasSubstr("ok 6\nok 7\n"));

  write("ok 8\n");
  ASSERT_TRUE(log->Rotate().has_value());  // held lines end the day's file
  EXPECT_THAT(readFile(live() + ".20240131"), ::testing::EndsWith("ok 7\nok 8\n"));
  write("ok 9\n");
  log->WriteLast("daemon terminated\n");
  EXPECT_EQ(readFile(live()), "ok 9\ndaemon terminated\n");
}

// The daemon's rule on the printers' real lines: only a post's success line is routine.
constexpr std::string_view kPostSent = "HTTP status:200 - Server data sent";
TEST_F(LogFileTest, TheDaemonHoldsOnlyAPostsSuccessLine) {
  testing::ScopedSettings scoped;
  scoped.s().logFile = live();
  {
    LogSetup setup = setupLog(0, openLive(), {}, daemonLogHolding());
    EXPECT_TRUE(setup.rotation.joinable());  // the task that writes held lines when due
    fmtPrintlnWithTime("daemon started 1");
    for (int i = 0; i < 3; ++i) fmtPrintlnWithTime(std::string(kPostSent));
    const std::string shown = readFile(live());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2) << shown;
    fmtPrintlnWithTime("Could not send data. HTTP status: 500 Internal Server Error");
    fmtPrintlnWithTime(std::string(kPostSent));
    fmtPrintlnWithTime(std::string(kPostSent) + " later");
  }
  setLogSink(nullptr);
  const std::string text = readFile(live());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
  EXPECT_THAT(text, ::testing::EndsWith(" later \n"));
}

// setupLog: the log stream goes through the LogFile, and with a day of a few milliseconds the
// rotation task renames the live file and points the stream at the fresh one.
TEST_F(LogFileTest, SetupLogRotatesPeriodicallyAndReportsFailures) {
  testing::ScopedSettings scoped;
  scoped.s().logFile = live();
  std::atomic<int> day{0};
  LogRotationOptions opts;
  opts.day = milliseconds(30);
  opts.clock = [&day] { return utc(2024, 1, 1, 12) + days{day.fetch_add(1)}; };
  {
    LogSetup setup = setupLog(2, openLive(), opts);
    writeLogLine("first line");
    EXPECT_THAT(readFile(live()), HasSubstr("first line"));
    // Two rotations (days 1 and 2 of the clock, every 60 ms), then a stray file stops the third
    // from pruning and is reported on the log stream.
    const auto deadline = steady_clock::now() + seconds(10);
    while (!std::filesystem::exists(live() + ".20240102") && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(live() + ".20240102"));
    writeFile(live() + ".stray", "x");
    while (allLogs().find("Unable to rotate log") == std::string::npos &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  setLogSink(nullptr);
  EXPECT_THAT(readFile(live() + ".20240101"), HasSubstr("first line"));
  EXPECT_THAT(allLogs(), HasSubstr("Unable to rotate log: parsing time \"stray\": not a date"));
}

TEST_F(LogFileTest, NoRotationForAPeriodOfZeroOrLessTooLongOrWithoutAThread) {
  testing::ScopedSettings scoped;
  scoped.s().logFile = live();
  LogRotationOptions opts;
  opts.day = milliseconds(1);
  for (const std::int64_t days : {0, -3}) {
    LogSetup setup = setupLog(days, openLive(), opts);
    EXPECT_FALSE(setup.rotation.joinable());
  }
  // Too long to count in nanoseconds: reported, never rotated.
  opts.day = hours(24);
  {
    LogSetup setup = setupLog(std::int64_t{1} << 40, openLive(), opts);
    EXPECT_FALSE(setup.rotation.joinable());
    writeLogLine("after");
  }
  // The system refuses the rotation task's thread: reported, never rotated, the log still works.
  runtime().threadStartRefusal = [] { return EAGAIN; };
  {
    LogSetup setup = setupLog(1, openLive(), opts);
    runtime().threadStartRefusal = nullptr;
    EXPECT_FALSE(setup.rotation.joinable());
    writeLogLine("still logging");
  }
  setLogSink(nullptr);
  const std::string text = readFile(live());
  EXPECT_THAT(text, HasSubstr("Unable to rotate log: a period of"));
  EXPECT_THAT(text, HasSubstr("Unable to rotate log: could not start a thread: resource "
                              "temporarily unavailable; the log is not rotated\n"));
  EXPECT_THAT(text, HasSubstr("still logging"));
}

TEST(LogRotationArgs, PeriodFromTheDaemonArguments) {
  testing::QuietRuntime quiet;
  struct Case {
    std::vector<std::string> args;
    std::int32_t period;
    bool failureLine;
  };
  const std::vector<Case> cases = {
      {{"corvanel: daemon", "logRotationPeriod:3"}, 3, false},
      {{"corvanel: daemon", "logRotationPeriod:0"}, 1, false},
      {{"corvanel: daemon", "logRotationPeriod:-2"}, -2, false},
      {{"corvanel: daemon", "logRotationPeriod:abc"}, 1, true},
      {{"corvanel: daemon", "logRotationPeriod:"}, 1, true},
      {{"corvanel: daemon", "logRotationPeriod:5000000000"}, 1, true},
      {{"corvanel: daemon", "logRotationPeriod:7:9"}, 7, false},
      {{"corvanel: daemon"}, 1, false},
  };
  for (const auto& c : cases) {
    clearCorvanelLogs();
    EXPECT_EQ(logRotationPeriodFromArgs(c.args), c.period) << c.args.back();
    const std::string kept = ::testing::PrintToString(copyCorvanelLogs());
    EXPECT_EQ(kept.find("Failed to set log rotation. Log rotation period is now 1 day") !=
                  std::string::npos,
              c.failureLine)
        << c.args.back();
  }
}

}  // namespace
}  // namespace corvanel
