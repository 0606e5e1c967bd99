// Pausing monitoring at the core: the `pause` and `unpause` commands and the run loop's check.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvanel {

// `parseDurationString`: "1w2d5h3m" -> seconds. Each part is a number and one unit letter
// (w, d, h, m, either case; another letter adds nothing); digits after the last letter are
// ignored. Fails with "could not convert duration part to integer" for a part without a
// usable number, and for a total past kMaxDurationSeconds.
Result<std::int64_t> parseDurationString(std::string_view text);

// The longest duration: its nanoseconds still fit in a signed 64-bit count (about 292 years).
inline constexpr std::int64_t kMaxDurationSeconds = INT64_MAX / 1'000'000'000;

// `pause`: pauses for the duration from now (Unix seconds); prints one result line. True when
// the core took the pause.
bool pauseServer(std::string_view duration, std::int64_t now);
// `unpause`; prints one result line. True when the core took it.
bool unpauseServer();
// `isPaused`: (paused, until in Unix seconds; 0 when not paused). An unreadable configuration
// answers paused.
std::pair<bool, std::int64_t> isPaused();

}  // namespace corvanel
