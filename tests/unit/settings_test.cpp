#include <gtest/gtest.h>

#include "app/settings.h"

namespace corvanel {
namespace {

TEST(GeneralReplace, DeletesPunctuationKeepsTheRest) {
  EXPECT_EQ(generalReplace("/dev/sda-1"), "/dev/sda1");
}

}  // namespace
}  // namespace corvanel
