// Splitting command output and /proc tables into lines and blank-separated fields.
#pragma once

#include <string_view>
#include <vector>

namespace corvanel {

// The lines of text without their "\n"; a final "\n" does not start another line.
std::vector<std::string_view> splitLines(std::string_view text);

// Calls f(line) for each line of splitLines(text), without building the list.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Text without blanks, tabs and line ends at either end.
std::string_view trimBlanks(std::string_view text);

// The fields of a line, separated by runs of blanks, tabs and other ASCII white space.
std::vector<std::string_view> splitFields(std::string_view line);
// The same into out (cleared first), so a loop over many lines reuses one buffer.
void splitFieldsInto(std::string_view line, std::vector<std::string_view>& out);

}  // namespace corvanel
