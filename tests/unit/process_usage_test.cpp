#include "integrations/process_usage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvanel {
namespace {

TEST(ProcessUsage, SplitsPidofOutputAtBlanks) {
  EXPECT_EQ(splitPids("12 345  6"), (std::vector<std::string>{"12", "345", "6"}));
  EXPECT_TRUE(splitPids("").empty());
}

TEST(ProcessUsage, ReadsThisProcessAndFailsOnOneThatIsGone) {
  ASSERT_TRUE(allOnSearchPath({"ps", "awk"}));
  EXPECT_FALSE(allOnSearchPath({"ps", "no-such-program-here"}));
  const std::string self = std::to_string(getpid());
  auto usage = sumProcessUsage({self, self});
  ASSERT_TRUE(usage.has_value()) << usage.error().message;
  auto single = psMemoryMibText(self);
  ASSERT_TRUE(single.has_value());
  EXPECT_GT(usage->memoryMib, 0.5);  // a test binary holds far more than 512 KiB
  // Two readings of the same process, summed (the resident size may move a little in between).
  EXPECT_NEAR(usage->memoryMib, 2 * std::stod(*single), 2.0);
  // ps prints nothing for a pid that does not exist; nothing is not a number.
  EXPECT_FALSE(sumProcessUsage({self, "999999999"}).has_value());
}

}  // namespace
}  // namespace corvanel
