// The status page parser: line by line, the key as a field name, the value as text.
#include "integrations/apache/status_page.h"

#include <string>

#include "base/unicode.h"

namespace corvanel {
namespace {

std::string withoutBlanks(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

}  // namespace

Apache parseApacheStubStats(std::string_view body) {
  Apache record;
  std::size_t index = 0;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    // "\r\n" counts as a line end; a lone "\r" stays part of the line (and is trimmed as space).
    if (end < body.size() && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trimSpace(line);
    const std::size_t colon = trimmed.find(':');
    const std::string_view first = trimmed.substr(0, colon);
    if (!first.empty()) {
      if (colon == std::string_view::npos) {
        // The first line names the server.
        if (index == 0) *record.fieldNamed("Ip") = std::string(trimmed);
      } else {
        const std::string_view rest = trimmed.substr(colon + 1);
        const std::string_view value = trimSpace(rest.substr(0, rest.find(':')));
        const std::string_view key = trimSpace(first);
        std::string* field =
            record.fieldNamed(key == "Total kBytes" ? "TotalKBytes" : withoutBlanks(key));
        if (field != nullptr) *field = std::string(value);
      }
    }
    ++index;
    start = end + 1;
  }
  return record;
}

}  // namespace corvanel
