#include "app/not_set_up_view.h"

#include "base/text_lines.h"
#include "base/unicode.h"

namespace corvanel {

std::vector<std::string> notSetUpLines(const std::vector<NotSetUp>& list) {
  std::vector<std::string> lines;
  for (const NotSetUp& n : list) {
    lines.push_back(std::string(n.row->statusName) + " (choice " +
                    std::to_string(n.row->menuNumber) + ")" +
                    (n.found.empty() ? "" : ": " + n.found));
    for (std::string_view line : splitLines(n.row->serverHint)) {
      if (!trimSpace(line).empty()) lines.push_back("  " + std::string(line));
    }
  }
  return lines;
}

nlohmann::ordered_json notSetUpJson(const std::vector<NotSetUp>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const NotSetUp& n : list) {
    out.push_back({{"name", n.row->statusName},
                   {"choice", n.row->menuNumber},
                   {"found", n.found},
                   {"config_file", n.row->configFile.fileName},
                   {"hint", n.row->serverHint}});
  }
  return out;
}

}  // namespace corvanel
