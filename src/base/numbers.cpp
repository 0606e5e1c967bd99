/*
 * Turns text into integers and doubles and doubles back into text, without consulting any state
 * outside the call. The integer parsers strip a sign, insist that only digits remain and leave the
 * conversion to from_chars, so overflow is the one failure left to handle there. The double parser
 * settles infinities and NaN first, then checks that the number uses up the whole text. Both
 * formatters turn non-finite values into 0 before printing into a stack buffer.
 */
#include "base/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace corvanel {
namespace {

std::unexpected<Error> syntaxError(std::string_view text) {
  return fail("parsing \"" + std::string(text) + "\": invalid syntax");
}
std::unexpected<Error> rangeError(std::string_view text) {
  return fail("parsing \"" + std::string(text) + "\": value out of range");
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Folds only a, so b must be given in lower case letters. Setting bit 0x20 maps 'I' (0x49) to 'i'
// (0x69), and no byte other than the two cases of a letter lands on that letter.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = static_cast<char>(a[i] | 0x20);
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::int64_t> parseI64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return syntaxError(text);
  std::uint64_t magnitude = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec == std::errc::result_out_of_range) return rangeError(text);
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The negative range reaches one further than the positive one: magnitude 9223372036854775808 is
  // valid only with a minus. It is returned as min() directly because it has no positive int64 to
  // negate.
  if (negative) {
    if (magnitude > kMax + 1) return rangeError(text);
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return rangeError(text);
  return static_cast<std::int64_t>(magnitude);
}

Result<std::uint64_t> parseU64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // A "-" is never stripped, so even "-0" is a syntax error.
  if (!allDigits(digits)) return syntaxError(text);
  std::uint64_t value = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec == std::errc::result_out_of_range) return rangeError(text);
  return value;
}

Result<std::int32_t> parseI32(std::string_view text) {
  auto wide = parseI64(text);
  if (!wide) {
    // A 64-bit overflow is a 32-bit overflow as well.
    return std::unexpected(wide.error());
  }
  if (*wide < std::numeric_limits<std::int32_t>::min() ||
      *wide > std::numeric_limits<std::int32_t>::max()) {
    return rangeError(text);
  }
  return static_cast<std::int32_t>(*wide);
}

Result<double> parseF64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsFold(body, "inf") || equalsFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Measures text, not body, so a signed "+nan" falls through to the syntax error.
  if (equalsFold(body, "nan") && text.size() == 3) return std::numeric_limits<double>::quiet_NaN();
  // from_chars takes no leading "+" and would accept "inf"/"nan" forms handled above; it also
  // rejects hex unless asked, which is what we want.
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) {
    return syntaxError(text);
  }
  double value = 0;
  const auto res =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Comes before the range check, so "1e999x" is reported as bad syntax, not as overflow.
  if (res.ptr != body.data() + body.size()) return syntaxError(text);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as the nearest representable value (0 or tiny).
    const std::string copy(body);
    // from_chars leaves value unset when out of range, so strtod tells the cases apart: "1e400"
    // gives infinity and fails, "1e-400" gives 0 and passes.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return rangeError(text);
  } else if (res.ec != std::errc()) {
    return syntaxError(text);
  }
  return negative ? -value : value;
}

std::string formatTwoDecimals(double value) {
  if (!std::isfinite(value)) value = 0;
  // glibc's printf rounds exactly from the binary value.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string formatShortestPlain(double value) {
  if (!std::isfinite(value)) value = 0;
  // Fixed notation with no precision is the shortest round-trip text in that notation; the
  // largest finite double needs 309 digits.
  char buf[400];
  // Tiny values, not huge ones, need the most room: 5e-324 takes 326 characters, which still fits
  // in buf.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace corvanel
