/*
 * Builds compact JSON text in one growing string and can re-indent such text afterwards. The
 * writer does not check nesting: callers must pair begin and end calls and write a key before each
 * object member. One flag, needComma_, carries the state between calls: finishing a value or
 * container sets it, while opening a container or writing a key clears it. Strings and finite
 * numbers go through free functions that append to the same buffer, and a non-finite number is
 * remembered as a failure while writing goes on.
 */
#include "stats/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/unicode.h"

namespace corvanel {
namespace {

// Bytes below 0x80 that go into a string literal as they are.
constexpr std::array<bool, 128> kSafeAscii = [] {
  std::array<bool, 128> t{};
  // Control characters stay false and are escaped; 0x7F is inside the range and is copied
  // unchanged.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  t['<'] = false;
  t['>'] = false;
  t['&'] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[6] = {'\\',
                       'u',
                       kHex[(code >> 12) & 0xF],
                       kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF],
                       kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

template <class T>
void appendInteger(std::string& out, T v) {
  // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room and its error
  // code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Appends the text of a finite double: shortest round-trip digits, plain notation for 0 and
// for magnitudes in [1e-6, 1e21), exponent notation ("1e+21", "-2.5e-8") otherwise.
void appendFiniteNumber(std::string& out, double v) {
  // Shortest scientific form, e.g. "-1.2345e+20", "5e-324", "0e+00".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::size_t i = 0;
  const bool negative = !sci.empty() && sci[0] == '-';
  if (negative) ++i;
  // A shortest round-trip double has at most 17 significant digits, so they fit once the point is
  // dropped.
  char digits[24];
  std::size_t n = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  int exp = 0;
  if (i < sci.size()) {
    // sci[i] == 'e', then a sign and at least two digits.
    const char* first = sci.data() + i + 1;
    const bool expNegative = *first == '-';
    if (*first == '+' || *first == '-') ++first;
    std::from_chars(first, sci.data() + sci.size(), exp);
    if (expNegative) exp = -exp;
  }

  // The sign comes from the text, not from a comparison, so negative zero is written as "-0".
  if (negative) out.push_back('-');
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    const int nd = static_cast<int>(n);
    // exp is the power of ten of the first digit. 1500 arrives as "1.5e+03": digits "15", exp 3,
    // so two zeros follow. Zero has one digit and exp 0, giving "0".
    if (exp >= nd - 1) {
      // Whole number: all digits, then zeros up to the decimal point.
      out.append(digits, n);
      out.append(static_cast<std::size_t>(exp - (nd - 1)), '0');
    } else if (exp >= 0) {
      // The point falls inside the digits: 12.5 is "125" with exp 1, so two digits go before it
      // and one after.
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, n - static_cast<std::size_t>(exp + 1));
    } else {
      // 0.00015 is "15" with exp -4, so three zeros stand between the point and the digits.
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  // Printing the exponent as an integer drops the padding of to_chars: "2.5e-08" becomes "2.5e-8".
  appendInteger(out, std::abs(exp));
}

void appendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonWriter::JsonWriter(std::size_t reserve) { out_.reserve(reserve); }

// Runs before each key, value or opening bracket, but not before a closing one, so no trailing
// comma appears.
void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_.push_back('}');
  // Set even for an empty object, because the object itself is now a finished value in its parent.
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_.push_back(':');
  // The value that follows calls separate() too; without this reset a comma would land after the
  // colon.
  needComma_ = false;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  needComma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  needComma_ = true;
}

void JsonWriter::integer(std::int64_t v) {
  separate();
  appendInteger(out_, v);
  needComma_ = true;
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
  separate();
  appendInteger(out_, v);
  needComma_ = true;
}

void JsonWriter::number(double v) {
  separate();
  if (std::isfinite(v)) {
    appendFiniteNumber(out_, v);
  } else {
    // Keep the document's shape; the caller discards it on failed().
    out_.push_back('0');
    // Only the first failure is kept; later ones still write 0.
    if (failure_.empty()) {
      failure_ = std::isnan(v) ? "json: unsupported value: NaN"
                 : v > 0       ? "json: unsupported value: +Inf"
                               : "json: unsupported value: -Inf";
    }
  }
  needComma_ = true;
}

void JsonWriter::string(std::string_view v) {
  separate();
  appendJsonString(out_, v);
  needComma_ = true;
}

std::string formatJsonNumber(double v) {
  if (!std::isfinite(v)) return "0";  // What number() writes in the failed document.
  std::string out;
  appendFiniteNumber(out, v);
  return out;
}

void appendJsonString(std::string& out, std::string_view v) {
  out.reserve(out.size() + v.size() + 2);
  out.push_back('"');
  // Bytes from runStart to i go out unchanged; they are appended in one piece when a byte that
  // needs rewriting turns up (or at the end).
  std::size_t runStart = 0;
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      if (kSafeAscii[b]) {
        ++i;
        continue;
      }
      out.append(v.data() + runStart, i - runStart);
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          // Other control characters and "<", ">", "&".
          appendUnicodeEscape(out, b);
          break;
      }
      ++i;
      runStart = i;
      continue;
    }
    // decodeRune moves next past the bytes it consumed; that width tells an invalid byte from a
    // real U+FFFD.
    std::size_t next = i;
    const char32_t rune = decodeRune(v, next);
    if (rune == kReplacementRune && next - i == 1) {
      // One invalid byte (a literal U+FFFD is three bytes and is copied as it is).
      out.append(v.data() + runStart, i - runStart);
      appendUnicodeEscape(out, 0xFFFD);
      runStart = next;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out.append(v.data() + runStart, i - runStart);
      appendUnicodeEscape(out, static_cast<unsigned>(rune));
      runStart = next;
    }
    // Other multi-byte characters leave runStart alone, so they are copied later with the run
    // around them.
    i = next;
  }
  out.append(v.data() + runStart, n - runStart);
  out.push_back('"');
}

std::string indentJson(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int depth = 0;
  const std::size_t n = compact.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copy the string literal whole, escapes included.
        const std::size_t start = i;
        ++i;
        while (i < n && compact[i] != '"') {
          // Steps over the escaped character too, so the quote in \" does not end the literal.
          if (compact[i] == '\\') ++i;
          ++i;
        }
        if (i >= n) i = n - 1;  // Unterminated (invalid input): copy what there is.
        out.append(compact.data() + start, i + 1 - start);
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        std::size_t j = i + 1;
        while (j < n && isJsonSpace(compact[j])) ++j;
        // Looks ahead past blanks so that an empty container stays on one line as {} or [] and
        // leaves depth unchanged.
        if (j < n && compact[j] == close) {
          out.push_back(c);
          out.push_back(close);
          i = j;
        } else {
          out.push_back(c);
          ++depth;
          appendIndent(out, depth);
        }
        break;
      }
      case '}':
      case ']':
        // A closing bracket without an opener keeps depth at 0; a negative depth would turn into a
        // huge indent count.
        if (depth > 0) --depth;
        appendIndent(out, depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        appendIndent(out, depth);
        break;
      case ':':
        out.append(": ");
        break;
      // Blanks outside strings are dropped, so input that is already indented gets the same layout
      // as compact input.
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

}  // namespace corvanel
