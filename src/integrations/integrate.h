// The integrations' menus: `integrate` sets one up through its dialogue, `integration-disable`
// removes its config file. Both show the sixteen integrations in one table, marking those whose
// config file exists.
#pragma once

#include <optional>
#include <string_view>

namespace corvanel {

// The menu row chosen by an answer: exactly "1" to "16" once lower-cased and trimmed;
// nullopt for anything else.
std::optional<int> parseMenuChoice(std::string_view answer);

// verbose: the -v of `integrate`.
int integrateCmd(bool verbose);
int integrationDisableCmd();

}  // namespace corvanel
