// What only a person at a terminal gets: answers typed without echo, and a note before a wait.
// Neither changes anything when the stream is a pipe or a file, so scripts and logs see the same
// bytes as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanel {

// readStdinLine with the terminal's echo off when standard input is a terminal (the typed line
// end is then printed on standard output). The terminal's settings come back on every way out:
// the line read, the input ended, or SIGINT, SIGTERM, SIGHUP or SIGQUIT, after which the signal
// does what it did before.
std::optional<std::string> readStdinSecretLine();

// Writes text and a line end on standard error when standard error is a terminal; nothing
// otherwise. For the moment before a wait that can exceed a second.
void noteWaitOnTerminal(std::string_view text);

// "<url, credentials masked> (up to N s)": what one HTTP request with the default time limit
// waits for, for such a note.
std::string httpWaitText(std::string_view url);

}  // namespace corvanel
