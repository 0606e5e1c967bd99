// The process-wide run-time values shared between tasks: the sending period, the node look-up
// counter and the time of the last self-update attempt. All atomic; tests set them directly.
// Also the two process-wide ways of starting a thread and of ending the process from any thread.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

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
  // Asked before every thread start: an errno value refuses the start as the system does when
  // the process or its user is out of threads (EAGAIN); 0 or empty lets it go ahead. Tests set
  // it to see a refused start handled.
  std::function<int()> threadStartRefusal;
};

Runtime& runtime();

// Starts a Thread (std::thread or std::jthread) with args, as its constructor would. A start the
// system refuses is a failure "could not start a thread: <reason>" instead of the constructor's
// exception, which would reach std::terminate.
template <class Thread = std::thread, class... Args>
[[nodiscard]] Result<Thread> startThread(Args&&... args) {
  const auto failure = [](int err) { return fail("could not start a thread: " + errnoText(err)); };
  if (const std::function<int()>& refusal = runtime().threadStartRefusal; refusal) {
    if (const int err = refusal(); err != 0) return failure(err);
  }
  try {
    return Thread(std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return failure(e.code().value());
  }
}

// Ends the process with status, from any thread, message being its last log line (formatted
// and kept as fmtPrintlnWithTime does). With a last-line writer set (the daemon's log), standard
// output and error are flushed and pointed at the null device first and the line goes through
// the writer, so no task on its way out can add a line after it; otherwise the line goes to the
// log stream. Then _exit: no static destructor runs while other tasks still use what it
// destroys. The first caller ends the process; any other caller (a second task reaching its own
// exit at the same moment) waits for that end.
[[noreturn]] void exitProcessWithLine(int status, std::string_view message);

// How the last log line is written (whole, with its stamp and line end). The daemon sets it to
// write to its log file and close it for good. Empty: the log stream.
void setLastLineWriter(std::function<void(std::string_view line)> writer);

}  // namespace corvanel
