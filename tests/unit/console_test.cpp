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

}  // namespace
}  // namespace corvanel
