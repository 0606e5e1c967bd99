// The manual page and the bash completion script, both written from the command table
// (commandTable) so that neither can list a command or option the parser does not have.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/cli_commands.h"
#include "base/error.h"

namespace corvanel {

// corvanel(1) in roff: NAME, SYNOPSIS, DESCRIPTION, COMMANDS (every command with its options),
// ENVIRONMENT, FILES, EXIT STATUS, SEE ALSO. Hyphenation is off so that names stay whole.
std::string renderManPage(const std::vector<CommandDoc>& table, std::string_view version);

// A bash script defining _corvanel and registering it with `complete -F`: commands (and the
// root's options) in the first word, then the chosen command's options; nothing is offered for
// an option's value (bash's default completion takes over), and `help` offers the commands.
// Fails when a command or option name holds a character that is not safe in a shell word.
Result<std::string> renderBashCompletion(const std::vector<CommandDoc>& table);

}  // namespace corvanel
