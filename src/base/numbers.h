// One strict family of number parsers: the whole text must be the number (no blanks, no
// trailing bytes), overflow is an error. Error texts end in "invalid syntax" or
// "value out of range", as `parsing "12x": invalid syntax`.
#pragma once

#include <cstdint>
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

}  // namespace corvanel
