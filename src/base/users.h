// User names for user ids, as process lists and socket tables show them.
#pragma once

#include <cstdint>
#include <string>

namespace corvanel {

// The login name of a user id from the password database (getpwuid_r), "" when it has none.
// Answers are cached for the process's life, refreshed every ten minutes.
std::string userNameOf(std::uint32_t uid);

}  // namespace corvanel
