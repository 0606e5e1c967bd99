// Strict number parsing and the UTF-8 helpers every reader relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/numbers.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

// Range errors and syntax errors are told apart. The two 64-bit limits parse, and the numbers one
// step beyond them, 9223372036854775808 and -9223372036854775809, give "value out of range".
// Blanks at either end, a lone sign, a hex prefix, an underscore and a non-ASCII digit give
// "invalid syntax".
TEST(ParseI64, WholeTextOnly) {
  struct Case {
    std::string text;
    // nullopt marks a text that has to be refused; error is compared in that case alone.
    std::optional<std::int64_t> value;
    std::string error;  // suffix of the failure text
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+12", 12, ""},
      {"-12", -12, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"99999999999999999999999", std::nullopt, "value out of range"},
      {"12x", std::nullopt, "invalid syntax"},
      {" 12", std::nullopt, "invalid syntax"},
      {"12 ", std::nullopt, "invalid syntax"},
      {"", std::nullopt, "invalid syntax"},
      {"-", std::nullopt, "invalid syntax"},
      {"+", std::nullopt, "invalid syntax"},
      {"0x10", std::nullopt, "invalid syntax"},
      {"1_000", std::nullopt, "invalid syntax"},
      {"\xd9\xa1", std::nullopt, "invalid syntax"},
  };
  for (const auto& c : cases) {
    const auto r = parseI64(c.text);
    if (c.value) {
      // ASSERT leaves the test here on failure, so the dereference below never touches an empty
      // result.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The refused text is quoted in the message, so "12x" must yield: parsing "12x": invalid
      // syntax.
      EXPECT_EQ(r.error().message, "parsing \"" + c.text + "\": " + c.error);
    }
  }
}

TEST(ParseNumbers, OtherWidths) {
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must fail instead of
  // wrapping to 0.
  EXPECT_EQ(parseU64("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(parseU64("18446744073709551616").has_value());
  // A negative number is an error for the unsigned parser, not a wrap to the maximum.
  EXPECT_FALSE(parseU64("-1").has_value());
  EXPECT_EQ(parseI32("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_FALSE(parseI32("2147483648").has_value());
}

TEST(ParseF64, WholeTextAndSpecialValues) {
  EXPECT_EQ(parseF64("1.5").value(), 1.5);
  EXPECT_EQ(parseF64("-2e3").value(), -2000);
  EXPECT_EQ(parseF64(".5").value(), 0.5);
  // NaN is unequal even to itself, so EXPECT_EQ could not check this one.
  EXPECT_TRUE(std::isnan(parseF64("NaN").value()));
  EXPECT_EQ(parseF64("+Inf").value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parseF64("-inf").value(), -std::numeric_limits<double>::infinity());
  // Too small and too large are treated differently: 1e-400 lies below the smallest double and
  // becomes 0, while 1e400 further down is a range error.
  EXPECT_EQ(parseF64("1e-400").value(), 0.0);
  // Hex floats and "nan(1)" are forms that strtod takes, so a parser built on it would have to
  // refuse them itself.
  for (const char* bad : {" 12", "12abc", "", "+", "0x1p3", "nan(1)", "1.5 "}) {
    EXPECT_FALSE(parseF64(bad).has_value()) << bad;
  }
  const auto overflow = parseF64("1e400");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "parsing \"1e400\": value out of range");
}

TEST(FormatNumbers, TwoDecimalsAndShortestPlain) {
  const double inf = std::numeric_limits<double>::infinity();
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit, 0.12 and
  // 0.38. 2.675 and 1.005 are stored slightly below their decimal text and so round down. Infinity
  // and NaN print as "0.00".
  const std::pair<double, const char*> twoDecimals[] = {
      {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"}, {1.005, "1.00"},
      {100, "100.00"}, {-0.5, "-0.50"}, {inf, "0.00"},   {std::nan(""), "0.00"}};
  for (const auto& [in, out] : twoDecimals) EXPECT_EQ(formatTwoDecimals(in), out) << in;
  // The result has just enough digits to read back as the same double and never an exponent: 0.1 +
  // 0.2 needs 17 digits, and 1e21 is written out with its zeros.
  const std::pair<double, const char*> plain[] = {{3, "3"},
                                                  {1.5, "1.5"},
                                                  {0.25, "0.25"},
                                                  {12.5, "12.5"},
                                                  {1e21, "1000000000000000000000"},
                                                  {1e-7, "0.0000001"},
                                                  {0.1 + 0.2, "0.30000000000000004"},
                                                  {-inf, "0"}};
  for (const auto& [in, out] : plain) EXPECT_EQ(formatShortestPlain(in), out) << in;
  // The largest double is about 1.8e308, which is 309 digits before the decimal point.
  EXPECT_EQ(formatShortestPlain(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(Unicode, DecodeReplacesEachInvalidByte) {
  // The literal is split before "b" because a hex escape takes in following hex digits, and
  // "\x82b" would be read as one escape.
  const std::string text =
      "a\xC3\xA9\xFF\xE2\x82"
      "b\xF0\x9F\x98\x80\xC0\xAF\xED\xA0\x80";
  std::vector<char32_t> runes;
  // The loop has no increment: decodeRune has to move i forward, also on an invalid byte, or the
  // loop would not end.
  for (std::size_t i = 0; i < text.size();) runes.push_back(decodeRune(text, i));
  // FF gives one replacement and the cut-off pair E2 82 gives two, which makes the three before
  // 'b'.
  const std::vector<char32_t> expected = {'a', 0xE9, 0xFFFD, 0xFFFD, 0xFFFD, 'b', 0x1F600,
                                          // overlong "/" and a surrogate: one U+FFFD per byte
                                          0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD};
  EXPECT_EQ(runes, expected);
  std::string round;
  // One character for each UTF-8 length, from one byte to four.
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) {
    appendRune(round, r);
  }
  EXPECT_EQ(round, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Trimming goes by decoded characters: A0 is removed as the second byte of C2 A0 but stays when it
// stands alone.
TEST(Unicode, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(trimSpace("  abc \t\r\n"), "abc");
  EXPECT_EQ(trimSpace("abc\xC2\xA0"), "abc");              // U+00A0
  EXPECT_EQ(trimSpace("\xC2\x85x y\xE3\x80\x80"), "x y");  // U+0085, U+3000
  EXPECT_EQ(trimSpace("x\xFF"), "x\xFF");                  // an invalid byte is not space
  EXPECT_EQ(trimSpace("\xA0x"), "\xA0x");                  // nor is a lone continuation byte
  EXPECT_EQ(trimSpace(" \xC2\xA0 "), "");
  EXPECT_EQ(trimSpace(""), "");
}

TEST(Unicode, NumberCategories) {
  // Digits are not the whole set: a superscript two, an Arabic-Indic digit, a Roman numeral and
  // the fraction one half count as numbers too.
  for (char32_t r : {U'0', U'9', U'\u00B2', U'\u0661', U'\u2167', U'\u00BD'}) {
    EXPECT_TRUE(isNumberRune(r)) << static_cast<std::uint32_t>(r);
  }
  // '/' and ':' sit directly beside '0' and '9' in ASCII, and U+00B1 directly before U+00B2, so a
  // range that is off by one fails here.
  for (char32_t r : {U'a', U'/', U':', U' ', U'\u00B1', kReplacementRune}) {
    EXPECT_FALSE(isNumberRune(r)) << static_cast<std::uint32_t>(r);
  }
}

}  // namespace
}  // namespace corvanel
