/*
 * Opens a shared library at run time and binds functions from it by name, with results that carry
 * either a value or an error message. One test binds and calls a real C library function. The
 * other pins the exact error texts for a missing library, with and without a package hint, and for
 * a missing function.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvanel {
namespace {

TEST(SharedLibrary, BindsFunctionsByNameWithTheDeclaredType) {
  const auto lib = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(lib.has_value()) << lib.error().message;
  decltype(&::strlen) length = nullptr;
  ASSERT_TRUE(lib->bind("strlen", length).has_value());
  EXPECT_EQ(length("seven c"), 7u);
}

TEST(SharedLibrary, NamesWhatIsMissing) {
  const auto missing = SharedLibrary::open("libcorvanel-missing.so.9");
  ASSERT_FALSE(missing.has_value());
  // The loader's text already starts with the name; it is given once.
  EXPECT_EQ(missing.error().message,
            "could not load libcorvanel-missing.so.9: cannot open shared object file: No such "
            "file or directory");

  // A library the package only recommends: the text says what to install.
  const auto hinted = SharedLibrary::open("libcorvanel-missing.so.9", "libcorvanel9");
  ASSERT_FALSE(hinted.has_value());
  EXPECT_EQ(hinted.error().message,
            "could not load libcorvanel-missing.so.9: cannot open shared object file: No such "
            "file or directory; install the package libcorvanel9");

  const auto lib = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(lib.has_value());
  // Starts null so the last check can show that a failed bind leaves no pointer to call.
  decltype(&::strlen) fn = nullptr;
  const auto bound = lib->bind("corvanel_no_such_function", fn);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message, "libc.so.6 has no function corvanel_no_such_function");
  EXPECT_EQ(fn, nullptr);
}

}  // namespace
}  // namespace corvanel
