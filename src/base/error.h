// Failures as values: every routine that can fail returns Result<T> or Status, whose error
// carries one line of text naming what failed (a file, a URL, a command) and why.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvanel {

struct Error {
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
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
