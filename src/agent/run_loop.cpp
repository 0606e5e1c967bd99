// The three tasks run on their own threads, one per kind. The loop looks at their in-progress
// flags once per agent second and starts a task of each kind that is not running; a task lowers
// its flag only after its full period has passed, so each kind repeats with its own period.
#include "agent/run_loop.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/collection_pass.h"
#include "agent/pass_watchdog.h"
#include "agent/status_recorder.h"
#include "base/console.h"
#include "base/reused_threads.h"
#include "base/runtime.h"
#include "base/settings.h"
#include "service/delete_device.h"
#include "service/pause.h"
#include "state/local_storage.h"

namespace corvanel {
namespace {

// Sleeps in agent seconds; wakes early when stop is requested.
class Sleeper {
 public:
  using Clock = std::chrono::steady_clock;

  Sleeper(std::chrono::milliseconds second, std::stop_token stop)
      : second_(second), stop_(std::move(stop)) {}

  void sleep(std::int64_t seconds) { sleepUntil(Clock::now() + second_ * seconds); }

  void sleepUntil(Clock::time_point when) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop_, when, [] { return false; });
  }

  // Waits until done() holds (checked whenever notify() is called) or stop is requested.
  template <class Pred>
  void waitFor(Pred done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop_, done);
  }

  // Wakes waitFor after the caller changed what its predicate reads. Taking the lock first
  // means a waiter is either before its check or already waiting: the wake-up is never lost.
  void notify() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  std::chrono::milliseconds second() const { return second_; }

  // Whole agent seconds since since (fraction dropped).
  std::int64_t elapsed(Clock::time_point since) const { return (Clock::now() - since) / second_; }

 private:
  std::chrono::milliseconds second_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A task's flag stays up for its whole run; the loop starts a kind again only once it is down.
// Each kind has one thread, started on its first run and kept: it waits for the next run
// rather than ending and being started again every period.
class TaskSlot {
 public:
  TaskSlot(std::string_view name, std::atomic<bool>& flag, Sleeper& sleeper)
      : name_(name), flag_(flag), sleeper_(sleeper) {}
  ~TaskSlot() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // A thread the system refuses skips this run of the task: the line says so, the flag goes
  // down again and the next cycle tries anew.
  void startIfIdle(std::function<void()> body) {
    if (flag_.load()) return;
    flag_.store(true);
    if (!thread_.joinable()) {
      auto started = startThread([this] { serve(); });
      if (!started) {
        flag_.store(false);
        fmtPrintlnWithTime("Skipping the " + std::string(name_) +
                           " task this time: " + started.error().message);
        return;
      }
      thread_ = std::move(*started);
    }
    {
      std::lock_guard lock(mu_);
      job_ = std::move(body);
    }
    cv_.notify_one();
  }

  bool busy() const { return flag_.load(); }

 private:
  // The kind's thread: one run per job handed over, until the slot goes.
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return job_ != nullptr || quit_; });
        if (job_ == nullptr) return;
        job = std::exchange(job_, nullptr);
      }
      job();
      job = nullptr;
      flag_.store(false);
      sleeper_.notify();
    }
  }

  std::string_view name_;
  std::atomic<bool>& flag_;
  Sleeper& sleeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace

RunLoopSettings defaultRunLoopSettings(const UnixClock& clock) {
  RunLoopSettings s;
  s.unixNow = clock;
  s.second = std::chrono::milliseconds(settings().agentSecondMs);
  // A shortened second shortens the budget, but not a real pass (its sampling window alone
  // takes a real second): at least 5 real seconds, so a development run's passes still count.
  const auto floor = std::chrono::milliseconds(5000);
  s.passBudget = std::max<std::int64_t>(
      kPassBudget, (floor + s.second - std::chrono::milliseconds(1)) / s.second);
  s.collect = [clock] { return recordedPass(clock); };
  s.checkPause = [clock] { return recordedPauseCheck(clock); };
  s.send = [clock, commands = hostUpdateCommands()](const EncodedSnapshot& snapshot) {
    recordedSend(snapshot, clock, commands);
  };
  return s;
}

void applyPauseAnswer(AgentState& state, std::int32_t checkPauseFT, bool paused,
                      std::int64_t until) {
  if (!paused) {
    state.isCorvanelPausedOnRemote.store(0);
    return;
  }
  const std::int32_t count = state.isCorvanelPausedOnRemote.load();
  if (count <= checkPauseFT) {
    state.isCorvanelPausedOnRemote.fetch_add(1);
  } else if (count < checkPauseFT + 2) {
    printOut("corvanel is paused until " + std::to_string(until) +
             ". Try 'corvanel unpause' first.\n");
  }
}

void start(bool daemon, const RunLoopSettings& t, AgentState& state, std::stop_token stop) {
  const std::int64_t now = t.unixNow();
  if (auto s = setItemInLocalStorage("start_time", std::to_string(now)); !s) {
    fmtPrintlnWithTime(s.error().message);
  }
  if (daemon) fmtPrintlnWithTime("+ ", now);
  if (auto s = setPid(::getpid()); !s) {
    fmtPrintlnWithTime("could not set pid: " + s.error().message);
    return;
  }
  startStatusRecording(daemon, t.unixNow);
  // The pass's thread, kept from one pass to the next.
  ReusedThreads passThreads(1, std::chrono::minutes(10));
  const auto snapshotOf = [&t](Data data) {
    return std::make_shared<const EncodedSnapshot>(t.encode(std::move(data)));
  };
  if (auto first = runPassWithBudget(t.collect, t.passBudget, t.second, &passThreads)) {
    state.atomicServerData.store(snapshotOf(std::move(*first)));
  }

  Sleeper sleeper(t.second, stop);
  TaskSlot pauseTask("pause check", state.isCheckPauseInProgress, sleeper);
  TaskSlot collectTask("collection", state.isGettingDataInProgress, sleeper);
  TaskSlot sendTask("sending", state.isSendDataInProgress, sleeper);

  // Cycles begin one agent second apart, counted from here.
  const auto loopStart = Sleeper::Clock::now();
  std::int64_t cycle = 0;
  while (!stop.stop_requested()) {
    pauseTask.startIfIdle([&] {
      const auto [paused, until] = t.checkPause();
      applyPauseAnswer(state, t.checkPauseFT, paused, until);
      sleeper.sleep(t.checkPauseStall);
    });
    collectTask.startIfIdle([&] {
      const auto begun = std::chrono::steady_clock::now();
      // An overrun leaves no fresh snapshot: the last one is withdrawn rather than posted again
      // as if it were new; the next pass brings the watchdog's entry with fresh data.
      auto data = runPassWithBudget(t.collect, t.passBudget, t.second, &passThreads);
      state.atomicServerData.store(data ? snapshotOf(std::move(*data)) : nullptr);
      sleeper.sleep(std::max<std::int64_t>(t.getDataStall - sleeper.elapsed(begun), 1));
    });
    const std::int64_t period = runtime().sendDataStall.load();
    sendTask.startIfIdle([&, period] {
      const auto begun = std::chrono::steady_clock::now();
      if (state.isCorvanelPausedOnRemote.load() <= t.checkPauseFT) {
        const std::shared_ptr<const EncodedSnapshot> snapshot = state.atomicServerData.load();
        if (snapshot) t.send(*snapshot);
      }
      sleeper.sleep(std::max<std::int64_t>(period - sleeper.elapsed(begun), 1));
    });
    sleeper.sleepUntil(loopStart + sleeper.second() * ++cycle);
    // While every kind is running a cycle can start nothing: rather than waking each second to
    // find that out, wait for a task to end and resume at the first cycle after that. Tasks
    // start at the same cycles as they would with a look every second.
    if (pauseTask.busy() && collectTask.busy() && sendTask.busy()) {
      sleeper.waitFor([&] { return !(pauseTask.busy() && collectTask.busy() && sendTask.busy()); });
      const auto since = Sleeper::Clock::now() - loopStart;
      cycle = (since + sleeper.second() - std::chrono::nanoseconds(1)) / sleeper.second();
      sleeper.sleepUntil(loopStart + sleeper.second() * cycle);
    }
  }
}

}  // namespace corvanel
