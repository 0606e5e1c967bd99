// The collection pass's watchdog. Every command, request and database call of a pass has its
// own deadline, but a pass can still block where none applies: a /proc read behind a process's
// memory lock, a name-service look-up, an integration stuck inside a library. So the pass runs on
// a thread of its own under a budget, naming each step as it enters it. A pass that overruns is
// reported by the step it is in and abandoned: a thread cannot be killed, so it is left to return
// on its own. From then on it starts no further step and leaves the failure list alone (its
// record is its own and is dropped), and later passes skip the step it is stuck in until it
// returns, so no collector ever runs on top of itself. Steps that may run late on their own (an
// integration's quick test and collector) run as step jobs on threads of their own instead,
// each under a deadline inside the budget: one that runs late is given up on alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/reused_threads.h"
#include "base/send_data_log.h"
#include "integrations/payload.h"

namespace corvanel {

// The pass budget, in agent seconds. Below the 60-second collection period, so the next pass
// still starts on time after an overrun; above what a sound pass can take: the one-second
// sampling window plus two commands that run into their full 15-second deadline (or a database
// into its 10-second ones) fit with room to spare.
inline constexpr std::int64_t kPassBudget = 50;

// Abandoned passes that may be outstanding before no further pass is started. Each one holds a
// step no later pass enters, so this is reached only when passes hang outside their steps; it
// bounds the threads left behind.
inline constexpr std::size_t kMaxAbandonedPasses = 16;

// The type id of the watchdog's failure entries (the agent itself).
inline constexpr std::uint32_t kTypeIdPassWatchdog = 1990;

// One step of the current pass, entered for the object's lifetime. name must outlive every pass
// (a literal or an integration row's name). Not entered (entered() false, the step is to be left
// out) when the current pass has been abandoned, or when the same step of an abandoned pass has
// not returned yet: then a failure entry says so.
class PassStep {
 public:
  explicit PassStep(std::string_view name);
  ~PassStep();
  PassStep(const PassStep&) = delete;
  PassStep& operator=(const PassStep&) = delete;
  bool entered() const { return entered_; }

 private:
  std::string_view name_;
  bool entered_ = false;
};

// One step run on a thread of its own (one of `threads`) while the pass goes on, and waited for
// until a deadline of its own: a step that runs late then costs the pass only itself. Entered
// as a PassStep is; when it is not (the pass has been abandoned, or the same step of an earlier
// pass has not returned), job never runs. The step stays taken until job returns, so a job
// given up on is never run a second time beside itself, and it keeps at most one thread. Where
// no thread can be had, job runs at once on the caller's thread.
class StepJob {
 public:
  StepJob(std::string_view name, std::function<void()> job, ReusedThreads& threads);
  StepJob(StepJob&&) = default;
  StepJob& operator=(StepJob&&) = default;

  bool started() const { return state_ != nullptr; }
  // Waits for the job until deadline. True once it has returned: what it wrote may be read from
  // then on. False while it still runs: it is given up on, left to return on its own, and
  // nothing it writes may be read any more.
  bool finishedBy(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Step jobs that have not returned yet (tests).
std::size_t stepJobsRunning();

// The current pass's budget: when it runs out, and how long one of its seconds lasts. Outside
// runPassWithBudget (a command's single pass) the budget is kPassBudget real seconds from now.
struct PassClock {
  std::chrono::steady_clock::time_point end;
  std::chrono::milliseconds second{1000};
  std::int64_t budget = kPassBudget;
};
PassClock passClock();

// The failure entries for the current pass's record (drainSendDataLog), or none when the pass
// has been abandoned: they then stay for the next pass.
std::vector<SendDataLog> takePassLog();

// Runs collect on a thread of its own, one of `threads` when given (a thread kept from the last
// pass), and waits for it at most budget agent seconds of length second. Its record, or nullopt
// when it overran: then the pass is abandoned, and a console line and a failure entry name the
// step it was in. Where no thread can be had, collect runs here. With kMaxAbandonedPasses
// outstanding, no pass starts: nullopt and a console line.
std::optional<Data> runPassWithBudget(const std::function<Data()>& collect, std::int64_t budget,
                                      std::chrono::milliseconds second,
                                      ReusedThreads* threads = nullptr);

// Abandoned passes that have not returned yet.
std::size_t abandonedPasses();

}  // namespace corvanel
