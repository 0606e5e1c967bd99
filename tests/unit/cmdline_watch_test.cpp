#include "support/cmdline_watch.h"

#include <gtest/gtest.h>

#include "base/exec.h"

namespace corvanel::testing {
namespace {

// The watch itself: it must catch a secret that lives on a command line for a short while,
// and stay quiet about one that never does.
TEST(CommandLineWatch, CatchesASecretOnAChildsCommandLine) {
  CommandLineWatch watch({"s3cret-on-argv", "never-shown"});
  ASSERT_TRUE(executeCommand("sh", {"-c", "sleep 0.2", "s3cret-on-argv"}).has_value());
  watch.stop();
  ASSERT_EQ(watch.leaks().size(), 1u);
  EXPECT_NE(watch.leaks()[0].find("sleep 0.2"), std::string::npos);
  EXPECT_TRUE(watch.saw("sh -c sleep 0.2"));
  EXPECT_FALSE(watch.saw("never-shown"));
}

}  // namespace
}  // namespace corvanel::testing
