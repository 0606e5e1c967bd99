// The payload's JSON writer. The node reads the document byte for byte as this writer makes it:
// members in declared order, maps sorted by key bytes, null for lists and maps never created,
// shortest round-trip floats (plain between 1e-6 and 1e21, exponent form outside), and strings
// with "<", ">", "&", U+2028, U+2029 and control characters escaped and invalid UTF-8 replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanel {

// Appends JSON tokens to one output string. Commas are placed by the writer: callers only say
// where objects, arrays, keys and values begin. A NaN or infinite float does not stop the
// writing (the document keeps its shape), but marks the whole document as failed; callers must
// check failed() and discard the text then.
class JsonWriter {
 public:
  JsonWriter() = default;
  // Pre-sizes the output (a payload is tens of kilobytes; growing it step by step costs copies).
  explicit JsonWriter(std::size_t reserve);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // An object member's name; the value that follows belongs to it.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  // Shortest digits that read back to v. NaN and infinities write 0 and mark the document failed.
  void number(double v);
  void string(std::string_view v);

  bool failed() const { return !failure_.empty(); }
  // "json: unsupported value: NaN" (or "+Inf", "-Inf") for the first bad float; "" when fine.
  const std::string& failure() const { return failure_; }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::string failure_;
  bool needComma_ = false;
};

// The text of a float as the writer puts it (for tests and for texts that follow the same rule):
// "0" for NaN and infinities, which number() writes while marking the document failed.
std::string formatJsonNumber(double v);

// Appends the JSON string literal of v (quotes included) to out.
void appendJsonString(std::string& out, std::string_view v);

// Re-indents compact JSON text (as JsonWriter makes it) with two blanks per level, one member or
// element per line, and ": " after keys; empty objects and arrays stay "{}" and "[]". The input
// must be valid JSON; string contents are copied unchanged.
std::string indentJson(std::string_view compact);

}  // namespace corvanel
