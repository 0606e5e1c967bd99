// The process-wide run-time values shared between tasks: the sending period, the node look-up
// counter and the time of the last self-update attempt. All atomic; tests set them directly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace corvanel {

inline constexpr std::int64_t kSendDataDefaultStall = 60;     // `sendDataDefaultStall`, seconds
inline constexpr std::int64_t kNodeCheckStall = 5;            // `nodeCheckStall`, seconds
inline constexpr std::int64_t kUpdateLimitInSeconds = 86400;  // `updateLimitInSeconds`

struct Runtime {
  std::atomic<std::int64_t> sendDataStall{kSendDataDefaultStall};
  std::atomic<int> fetchNode404Attempts{0};
  std::atomic<std::int64_t> lastUpdateAttempt{0};
  // How waits are taken (the node look-up's retry pause); tests replace it to run instantly.
  std::function<void(std::chrono::seconds)> sleepFor;
  // The Unix time in seconds; tests replace it to move the clock.
  std::function<std::int64_t()> unixNow;
};

Runtime& runtime();

// Ends the process with status; the one place commands leave from deep inside a routine.
[[noreturn]] void exitProcess(int status);

}  // namespace corvanel
