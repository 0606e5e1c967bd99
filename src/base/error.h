// Failures as values: every routine that can fail returns Result<T> or Status, whose error
// carries one line of text naming what failed (a file, a URL, a command) and why, and a kind for
// the callers that act on what went wrong rather than only show it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanel {

// The failures some caller tells apart; everything else is Other. Callers test the kind, never
// the text, which stays free to name the file or command.
enum class ErrorKind {
  Other,
  Missing,     // an integration's file is not there: the integration is not set up
  ExitStatus,  // a program ran to its end and exited non-zero (Error::exitStatus)
  Timeout,     // a program was killed at its deadline
  TooDeep,     // a JSON document nested past the reader's cap
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;
  int exitStatus = 0;  // with ErrorKind::ExitStatus: the program's status, 1..255
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

// A program's exit with status n != 0: the text "exit status n", the kind ExitStatus.
inline Error exitStatusError(int n) {
  return Error{"exit status " + std::to_string(n), ErrorKind::ExitStatus, n};
}

// "op path: reason", the reason being the system's text for errno in lower case, e.g.
// "open /var/run/corvanel.pid: no such file or directory".
std::string sysErrorText(std::string_view op, std::string_view path, int errnum);

// The system's text for errno in lower case ("no such file or directory").
std::string errnoText(int errnum);

inline std::unexpected<Error> sysFail(std::string_view op, std::string_view path, int errnum) {
  return fail(sysErrorText(op, path, errnum));
}

}  // namespace corvanel
