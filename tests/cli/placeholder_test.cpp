/*
 * Fails if CORVANEL_BINARY, the program path the tests run, is empty.
 */
#include <gtest/gtest.h>
TEST(Placeholder, BinaryPathKnown) { EXPECT_STRNE(CORVANEL_BINARY, ""); }
