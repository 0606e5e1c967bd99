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
// "pause" when it does, else "832w" when "-u" is empty; "" means a malformed "-u" value.
// args are the process arguments including the program name.
std::string selectPauseDuration(std::string_view uValue, const std::vector<std::string>& args);
bool isDurationText(std::string_view text);

}  // namespace corvanel
