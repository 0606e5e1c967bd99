// The stub status scanner: walks the format text and the body side by side, so the page's
// layout lives in one string and the blank and line-end rules in one place.
#include "integrations/nginx/stub_status.h"

#include <algorithm>
#include <array>

#include "base/numbers.h"

namespace corvanel {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

class Input {
 public:
  explicit Input(std::string_view text) : text_(text) {}

  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }

  // A line end of the format: blanks, then "\n", "\r\n" or the end of the body.
  Status lineEnd() {
    skipBlanks();
    if (pos_ == text_.size()) return {};
    if (text_[pos_] == '\n') {
      ++pos_;
      return {};
    }
    if (text_.substr(pos_, 2) == "\r\n") {
      pos_ += 2;
      return {};
    }
    return fail("newline in format does not match input");
  }

  // A blank of the format inside a line: at least one blank in the body.
  Status blank() {
    if (pos_ == text_.size()) return fail("unexpected EOF");
    if (!isBlank(text_[pos_])) return fail("expected space in input to match format");
    skipBlanks();
    return {};
  }

  Result<std::int64_t> integer() {
    skipBlanks();
    const std::size_t start = pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return fail(pos_ == text_.size() ? "unexpected EOF" : "expected integer");
    auto value = parseI64(text_.substr(start, pos_ - start));
    if (!value)
      return fail("integer overflow on token " +
                  std::string(text_.substr(start, std::min<std::size_t>(pos_ - start, 40))));
    return *value;
  }

  Status literal(char c) {
    if (pos_ == text_.size()) return fail("unexpected EOF");
    if (text_[pos_] != c) return fail("input does not match format");
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<StubStatus> scanStubStatus(std::string_view body) {
  StubStatus s;
  const std::array<std::int64_t*, 7> targets{&s.Active,  &s.Accepted, &s.Handled, &s.Requests,
                                             &s.Reading, &s.Writing,  &s.Waiting};
  std::size_t next = 0;
  Input in(body);
  const std::string_view format = kStubStatusFormat;
  bool afterLineEnd = false;
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c == ' ') {
      std::size_t end = i;
      while (end < format.size() && format[end] == ' ') ++end;
      const bool beforeLineEnd = end < format.size() && format[end] == '\n';
      if (!beforeLineEnd) {
        if (afterLineEnd) {
          in.skipBlanks();
        } else if (Status st = in.blank(); !st) {
          return std::unexpected(st.error());
        }
      }
      afterLineEnd = false;
      i = end;
      continue;
    }
    afterLineEnd = false;
    Status st;
    if (c == '\n') {
      st = in.lineEnd();
      afterLineEnd = true;
      ++i;
    } else if (c == '%' && i + 1 < format.size() && format[i + 1] == 'd') {
      auto value = in.integer();
      if (!value) return std::unexpected(value.error());
      *targets.at(next++) = *value;
      i += 2;
    } else {
      st = in.literal(c);
      ++i;
    }
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

}  // namespace corvanel
