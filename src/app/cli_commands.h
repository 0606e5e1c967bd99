// The command table: every sub-command with its options, registered in a fixed order, and the
// entry point that runs start-up and then one command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanel {

// Runs the whole program on argv and returns the process exit status.
int runMain(int argc, char** argv);

// `pause`'s duration: the "-u" value when it matches the duration pattern, else the word after
// "pause" when it does, else "832w" when "-u" is empty; "" means a malformed "-u" value, or free
// words that are not exactly one duration. args are the process arguments including the program
// name; words are the free words the parser left after "pause" (unknown options included).
std::string selectPauseDuration(std::string_view uValue, const std::vector<std::string>& args,
                                const std::vector<std::string>& words);
bool isDurationText(std::string_view text);

// One option of a command as the parser knows it, for generated documentation.
struct OptionDoc {
  std::string shortName;  // "-k", or "" when the option has none
  std::string longName;   // "--key", or "" when the option has none
  std::string valueName;  // "TEXT", "INT"; "" for a switch
  std::string description;
  bool required = false;
};

struct ArgumentDoc {
  std::string name;  // "command"
  std::string description;
};

struct CommandDoc {
  std::string name;  // "" for the root command
  std::string description;
  std::vector<OptionDoc> options;  // the help switch included
  std::vector<ArgumentDoc> positionals;
};

// The command table as registered with the parser: the root first, then every command in its
// order of registration. The man page and the shell completion are generated from it.
std::vector<CommandDoc> commandTable();

}  // namespace corvanel
