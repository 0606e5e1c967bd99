// Small UTF-8 helpers: rune decoding, Unicode white space and the number categories.
// Invalid bytes decode as U+FFFD one byte at a time, so no input can stall a loop.
#pragma once

#include <string>
#include <string_view>

namespace corvanel {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the rune starting at text[pos] and advances pos past it (one byte for invalid input).
char32_t decodeRune(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of rune to out.
void appendRune(std::string& out, char32_t rune);

// White space as Unicode defines it (includes U+0085, U+00A0, U+2000..U+200A, U+3000, ...).
bool isSpaceRune(char32_t rune);

// The Unicode number categories Nd, Nl and No ("7", "²", "Ⅻ").
bool isNumberRune(char32_t rune);

// A-Z turned into a-z; every other byte kept (protocol words, keys, answers typed by hand).
constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciiLower(std::string_view text);

// Whether text starts with lowerPrefix (given in lower case) in any ASCII letter case.
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view lowerPrefix);

// Whether a and b are equal once both are ASCII lower-cased.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Removes Unicode white space from both ends.
std::string_view trimSpace(std::string_view text);

}  // namespace corvanel
