// Console printers: the time stamp, the kept copy in corvanelLogs, the log stream's own prefix
// and the verbose switch.
#include "base/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace corvanel {
namespace {

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    clearCorvanelLogs();
    setLogSink([this](std::string_view line) { stream_.emplace_back(line); });
  }
  void TearDown() override {
    setLogSink(nullptr);
    setVerbose(false);
    clearCorvanelLogs();
  }
  std::vector<std::string> stream_;
};

TEST_F(Console, MessageIsStampThenEachPartAndABlank) {
  fmtPrintlnWithTime("a", "b");
  fmtPrintlnWithTime("+ ", 1700000000);
  const auto logs = copyCorvanelLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(std::regex_match(logs[0], std::regex(kStamp + "a b ")));
  EXPECT_TRUE(std::regex_match(logs[1], std::regex(kStamp + R"(\+  1700000000 )")));
  // The log stream adds its own date and time: a log line carries it twice.
  ASSERT_EQ(stream_.size(), 2u);
  EXPECT_TRUE(std::regex_match(stream_[0], std::regex(kStamp + kStamp + "a b \n")));
}

TEST_F(Console, VerboseLinesAreKeptButPrintedOnlyInVerboseMode) {
  setVerbose(false);
  fmtPrintlnWithTimeVerbose("quiet");
  EXPECT_TRUE(stream_.empty());
  setVerbose(true);
  fmtPrintlnWithTimeVerbose("loud");
  ASSERT_EQ(stream_.size(), 1u);
  EXPECT_THAT(stream_[0], ::testing::EndsWith("loud \n"));
  const auto logs = takeCorvanelLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[0], ::testing::EndsWith("quiet "));
  EXPECT_TRUE(copyCorvanelLogs().empty());
}

TEST_F(Console, FieldRenderingGoesToStdoutOnlyInVerboseMode) {
  const FieldList fields = {{"Host", "localhost"}, {"Port", "3306"}};
  EXPECT_EQ(renderFields(fields), "{Host:localhost Port:3306}");
  EXPECT_EQ(renderFields({}), "{}");
  ::testing::internal::CaptureStdout();
  simpleFmtPrintlnWithTimeVerbose(fields);
  setVerbose(true);
  simpleFmtPrintlnWithTimeVerbose(fields);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{Host:localhost Port:3306}\n");
  EXPECT_TRUE(copyCorvanelLogs().empty());
  EXPECT_TRUE(stream_.empty());
}

TEST_F(Console, KeptLinesAreBoundedNewestWin) {
  for (std::size_t i = 0; i < kMaxCorvanelLogs + 5; ++i) fmtPrintlnWithTimeVerbose(i);
  const auto logs = copyCorvanelLogs();
  ASSERT_EQ(logs.size(), kMaxCorvanelLogs);
  EXPECT_THAT(logs.front(), ::testing::EndsWith(" 5 "));
  EXPECT_THAT(logs.back(), ::testing::EndsWith(" " + std::to_string(kMaxCorvanelLogs + 4) + " "));
}

std::size_t totalBytes(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

TEST_F(Console, KeptLinesAreBoundedInBytesOldestGoFirst) {
  const std::string body(32 << 10, 'x');
  for (int i = 0; i < 200; ++i) fmtPrintlnWithTimeVerbose(body, i);
  auto logs = copyCorvanelLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_LE(totalBytes(logs), kMaxCorvanelLogBytes);
  // No more went than needed: one more line of the same size would not have fitted.
  EXPECT_GT(totalBytes(logs) + logs.front().size(), kMaxCorvanelLogBytes);
  const int first = 200 - static_cast<int>(logs.size());
  for (std::size_t k = 0; k < logs.size(); ++k) {
    ASSERT_THAT(logs[k], ::testing::EndsWith(" " + std::to_string(first + k) + " "));
  }

  // Emptying the list frees its whole budget.
  takeCorvanelLogs();
  for (int i = 0; i < 100; ++i) fmtPrintlnWithTimeVerbose(body, i);
  EXPECT_EQ(copyCorvanelLogs().size(), 100u);
}

TEST_F(Console, AHugeLineIsKeptCutAndLeavesTheOthers) {
  for (int i = 0; i < 10; ++i) fmtPrintlnWithTimeVerbose("small", i);
  setVerbose(true);
  const std::string huge(16 << 20, 'x');
  fmtPrintlnWithTimeVerbose(huge);
  // The log stream still gets the whole line; only the kept copy is cut.
  ASSERT_EQ(stream_.size(), 1u);
  EXPECT_GT(stream_[0].size(), huge.size());

  auto logs = copyCorvanelLogs();
  ASSERT_EQ(logs.size(), 11u);
  EXPECT_THAT(logs[0], ::testing::EndsWith("small 0 "));
  const std::string fullLength = std::to_string(20 + huge.size() + 1);  // stamp, body, blank
  EXPECT_THAT(logs[10], ::testing::EndsWith(" [cut: " + fullLength + " bytes in all]"));
  EXPECT_EQ(logs[10].find(" [cut: "), kMaxCorvanelLogLine);
  EXPECT_LE(logs[10].size(), kMaxCorvanelLogLine + 64);

  // A cut never splits a UTF-8 character: the kept text ends on a whole "€" (3 bytes).
  std::string euros;
  for (int i = 0; i < 30000; ++i) euros += "\xe2\x82\xac";
  fmtPrintlnWithTimeVerbose(euros);
  const std::string last = copyCorvanelLogs().back();
  const std::size_t cut = last.find(" [cut: ");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_LE(cut, kMaxCorvanelLogLine);
  EXPECT_EQ((cut - 20) % 3, 0u);
  EXPECT_EQ(last.substr(cut - 3, 3), "\xe2\x82\xac");
}

}  // namespace
}  // namespace corvanel
