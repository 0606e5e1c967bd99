// The wall clock in Unix seconds, as the code that stamps or compares times (pause ends, update
// attempts, the status record, the agent's start) is handed it: the system's by the commands and
// the agent, a fixed or moving one by tests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace corvanel {

using UnixClock = std::function<std::int64_t()>;

inline std::int64_t systemUnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace corvanel
