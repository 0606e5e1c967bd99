// One strict family of number parsers: the whole text must be the number (no blanks, no
// trailing bytes), overflow is an error. Error texts end in "invalid syntax" or
// "value out of range", as `parsing "12x": invalid syntax`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanel {

// Optional "+" or "-", then ASCII decimal digits.
Result<std::int64_t> parseI64(std::string_view text);
// Optional "+", then ASCII decimal digits.
Result<std::uint64_t> parseU64(std::string_view text);
Result<std::int32_t> parseI32(std::string_view text);
// Decimal or exponent form, "NaN", "Inf", "+Inf", "-Inf" (any letter case).
Result<double> parseF64(std::string_view text);

// Rates and sizes as the integrations' records carry them. A value that is not finite is
// written as 0, so a bad reading never makes the payload unencodable.
// Fixed notation with two decimals, correctly rounded from the binary value: 0.125 -> "0.12",
// 2.675 -> "2.67", 100 -> "100.00".
std::string formatTwoDecimals(double value);
// The shortest text that reads back to the same double, never in exponent form: 3 -> "3",
// 1.5 -> "1.5", 1e21 -> "1000000000000000000000".
std::string formatShortestPlain(double value);

}  // namespace corvanel
