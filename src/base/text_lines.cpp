// Line and field splitting shared by the table and tool-output parsers.
#include "base/text_lines.h"

namespace corvanel {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  forEachLine(text, [&](std::string_view line) { out.push_back(line); });
  return out;
}

// The result is a view into text, so text must outlive it. An input of nothing but blanks gives an
// empty view.
std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A non-blank character exists by now, so the second search succeeds: " ab " has first 1 and
  // last 2, giving length 2.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  splitFieldsInto(line, out);
  return out;
}

void splitFieldsInto(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

}  // namespace corvanel
