// How `status` and `check` show the integrations found on this host but not set up: one line
// each (name, menu choice, what shows it is here) and the server-side text under it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integrations/presence.h"

namespace corvanel {

// The lines, without a trailing newline: "Nginx (choice 2): nginx is running", then the hint's
// lines indented by two blanks, its blank lines left out to keep the block short.
std::vector<std::string> notSetUpLines(const std::vector<NotSetUp>& list);

// [{"name", "choice", "found", "config_file", "hint"}, ...] in menu order.
nlohmann::ordered_json notSetUpJson(const std::vector<NotSetUp>& list);

}  // namespace corvanel
