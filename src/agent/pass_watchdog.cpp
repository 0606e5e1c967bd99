#include "agent/pass_watchdog.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/reused_threads.h"
#include "base/runtime.h"

namespace corvanel {
namespace {

// One pass as its thread and its watchdog share it.
struct PassRun {
  std::mutex mu;
  std::condition_variable cv;
  std::string_view step;  // the step it is in, or last left
  bool inStep = false;
  bool abandoned = false;
  bool logTaken = false;  // past its last step: only handing over its record is left
  std::optional<Data> result;
  PassClock clock;  // set before the pass starts, then only read
};

// The pass running on this thread; null outside runPassWithBudget (a command's single pass).
thread_local PassRun* currentPass = nullptr;

// Steps in progress in any pass. Passes never overlap except with abandoned ones, and a pass
// waits for its step jobs except those it gave up on, so a name already here is held by an
// abandoned pass or a given-up job.
std::mutex stepsMu;
std::set<std::string_view> stepsInProgress;

std::atomic<std::size_t> abandonedCount{0};
std::atomic<std::size_t> stepJobCount{0};

bool currentPassAbandoned() {
  if (currentPass == nullptr) return false;
  const std::lock_guard lock(currentPass->mu);
  return currentPass->abandoned;
}

// Only a step can be skipped; a hang between steps is met again by the next pass.
std::string overrunMessage(const std::string& step, bool inStep, const std::string& seconds) {
  const std::string left = ": left to return on its own";
  if (inStep) {
    return "Collection pass still in " + step + " after " + seconds + left +
           "; later passes skip " + step + " until it does";
  }
  if (step.empty()) return "Collection pass stuck before its first step for " + seconds + left;
  return "Collection pass stuck after " + step + " for " + seconds + left;
}

// Takes the step's name for a run of it, unless the current pass has been abandoned or an
// earlier run still holds it (then a failure entry says so).
bool takeStep(std::string_view name) {
  if (currentPassAbandoned()) return false;
  bool busy;
  {
    const std::lock_guard lock(stepsMu);
    busy = !stepsInProgress.insert(name).second;
  }
  if (busy) {
    reportFailure(
        "Skipped " + std::string(name) + ": its run in an earlier collection pass has not returned",
        kTypeIdPassWatchdog);
  }
  return !busy;
}

void leaveStep(std::string_view name) {
  const std::lock_guard lock(stepsMu);
  stepsInProgress.erase(name);
}

}  // namespace

PassStep::PassStep(std::string_view name) : name_(name) {
  if (!takeStep(name)) return;
  entered_ = true;
  if (currentPass != nullptr) {
    const std::lock_guard lock(currentPass->mu);
    currentPass->step = name;
    currentPass->inStep = true;
  }
}

PassStep::~PassStep() {
  if (!entered_) return;
  if (currentPass != nullptr) {
    const std::lock_guard lock(currentPass->mu);
    currentPass->inStep = false;
  }
  leaveStep(name_);
}

struct StepJob::State {
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
};

StepJob::StepJob(std::string_view name, std::function<void()> job, ReusedThreads& threads) {
  if (!takeStep(name)) return;
  state_ = std::make_shared<State>();
  stepJobCount.fetch_add(1);
  std::function<void()> run = [state = state_, name, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // whatever it holds goes before the step counts as returned
    leaveStep(name);
    stepJobCount.fetch_sub(1);
    const std::lock_guard lock(state->mu);
    state->returned = true;
    state->cv.notify_all();
  };
  if (!threads.run(run)) run();
}

bool StepJob::finishedBy(std::chrono::steady_clock::time_point deadline) const {
  if (state_ == nullptr) return false;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->returned; });
}

std::size_t stepJobsRunning() { return stepJobCount.load(); }

PassClock passClock() {
  if (currentPass != nullptr) return currentPass->clock;
  PassClock c;
  c.end = std::chrono::steady_clock::now() + c.second * c.budget;
  return c;
}

std::vector<SendDataLog> takePassLog() {
  if (currentPass == nullptr) return drainSendDataLog();
  const std::lock_guard lock(currentPass->mu);
  if (currentPass->abandoned) return {};
  currentPass->logTaken = true;
  return drainSendDataLog();
}

std::optional<Data> runPassWithBudget(const std::function<Data()>& collect, std::int64_t budget,
                                      std::chrono::milliseconds second, ReusedThreads* threads) {
  if (const std::size_t stuck = abandonedCount.load(); stuck >= kMaxAbandonedPasses) {
    fmtPrintlnWithTime("Collection pass not started: " + std::to_string(stuck) +
                       " earlier passes have not returned");
    return std::nullopt;
  }
  auto run = std::make_shared<PassRun>();
  run->clock = {std::chrono::steady_clock::now() + second * budget, second, budget};
  // Without threads to reuse, the pass's thread ends with it.
  static ReusedThreads* const unkept = new ReusedThreads(0, std::chrono::milliseconds(0));
  auto started = (threads != nullptr ? threads : unkept)->run([run, collect = collect]() mutable {
    currentPass = run.get();
    Data data = collect();
    collect = nullptr;  // whatever it holds goes before the pass counts as returned
    currentPass = nullptr;
    const std::lock_guard lock(run->mu);
    if (!run->abandoned) {
      run->result = std::move(data);
      run->cv.notify_all();
      return;
    }
    abandonedCount.fetch_sub(1);
  });
  if (!started) {
    PassRun* const outer = std::exchange(currentPass, run.get());
    Data data = collect();
    currentPass = outer;
    return data;
  }

  std::unique_lock lock(run->mu);
  const auto done = [&] { return run->result.has_value(); };
  if (!run->cv.wait_until(lock, run->clock.end, done)) {
    if (run->logTaken) {
      // It has handed its failure entries over already: its record is due any moment.
      run->cv.wait(lock, done);
    } else {
      run->abandoned = true;
      abandonedCount.fetch_add(1);
      const std::string step(run->step);
      const std::string seconds = std::to_string(budget) + " seconds";
      const bool inStep = run->inStep;
      lock.unlock();
      const std::string message = overrunMessage(step, inStep, seconds);
      fmtPrintlnWithTime(message);
      appendSendDataLog({kTypeIdPassWatchdog, message});
      return std::nullopt;
    }
  }
  return std::move(run->result);
}

std::size_t abandonedPasses() { return abandonedCount.load(); }

}  // namespace corvanel
