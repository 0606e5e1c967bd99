// `debug`: a report for support: the service's state, the tail of the log, the configuration
// (password masked), a test post, the program file and the agent's processes.
#pragma once

#include <string>
#include <string_view>

namespace corvanel {

// The section separator of the report (44 hyphens).
inline constexpr std::string_view kDebugSeparator = "--------------------------------------------";

// `debugCmd`: prints the report on standard output; the test post's result line goes to the log
// stream as every post's does. No section shows the configured password: the configuration
// listing masks its line, and any other line holding it (a log line, a process's arguments,
// the service status) shows the mask in its place. False when the test post was not sent (the
// other sections only report). Ends the process with status 1 when uid or password is empty (as
// every request with credentials does).
bool debugCmd();

// line as the report shows it: URL passwords and every occurrence of password masked.
std::string hideSecrets(std::string_view line, std::string_view password);

}  // namespace corvanel
