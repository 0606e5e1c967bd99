// The three tasks run on their own threads. The loop looks at their in-progress flags once per
// agent second and starts a task of each kind that is not running; a task lowers its flag only
// after its full period has passed, so each kind repeats with its own period.
#include "agent/run_loop.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/console.h"
#include "app/runtime.h"
#include "service/pause.h"
#include "service/send_data.h"
#include "state/local_storage.h"
#include "stats/statistics.h"

namespace corvanel {
namespace {

// Sleeps in agent seconds; wakes early when stop is requested.
class Sleeper {
 public:
  Sleeper(std::chrono::milliseconds second, std::stop_token stop)
      : second_(second), stop_(std::move(stop)) {}

  void sleep(std::int64_t seconds) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop_, second_ * seconds, [] { return false; });
  }

  // Whole agent seconds since since (fraction dropped).
  std::int64_t elapsed(std::chrono::steady_clock::time_point since) const {
    return (std::chrono::steady_clock::now() - since) / second_;
  }

 private:
  std::chrono::milliseconds second_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A task's flag stays up for its whole run; the loop starts a kind again only once it is down.
class TaskSlot {
 public:
  TaskSlot(std::atomic<bool>& flag) : flag_(flag) {}
  ~TaskSlot() { join(); }

  template <class Body>
  void startIfIdle(Body body) {
    if (flag_.load()) return;
    join();
    flag_.store(true);
    thread_ = std::thread([this, body = std::move(body)]() mutable {
      body();
      flag_.store(false);
    });
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool>& flag_;
  std::thread thread_;
};

std::shared_ptr<const serverData> snapshotOf(Data data) {
  return std::make_shared<const serverData>(makeServerData(std::move(data)));
}

}  // namespace

RunLoopSettings defaultRunLoopSettings() {
  RunLoopSettings s;
  s.collect = [] { return getData(); };
  s.checkPause = [] { return isPaused(); };
  s.send = [](const serverData& snapshot) { sendData(false, snapshot); };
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
  const std::int64_t now = runtime().unixNow();
  if (auto s = setItemInLocalStorage("start_time", std::to_string(now)); !s) {
    fmtPrintlnWithTime(s.error().message);
  }
  if (daemon) fmtPrintlnWithTime("+ ", now);
  if (auto s = setPid(::getpid()); !s) {
    fmtPrintlnWithTime("could not set pid: " + s.error().message);
    return;
  }
  state.atomicServerData.store(snapshotOf(t.collect()));

  Sleeper sleeper(t.second, stop);
  TaskSlot pauseTask(state.isCheckPauseInProgress);
  TaskSlot collectTask(state.isGettingDataInProgress);
  TaskSlot sendTask(state.isSendDataInProgress);

  while (!stop.stop_requested()) {
    pauseTask.startIfIdle([&] {
      const auto [paused, until] = t.checkPause();
      applyPauseAnswer(state, t.checkPauseFT, paused, until);
      sleeper.sleep(t.checkPauseStall);
    });
    collectTask.startIfIdle([&] {
      const auto begun = std::chrono::steady_clock::now();
      state.atomicServerData.store(snapshotOf(t.collect()));
      sleeper.sleep(std::max<std::int64_t>(t.getDataStall - sleeper.elapsed(begun), 1));
    });
    const std::int64_t period = runtime().sendDataStall.load();
    sendTask.startIfIdle([&, period] {
      const auto begun = std::chrono::steady_clock::now();
      if (state.isCorvanelPausedOnRemote.load() <= t.checkPauseFT) {
        const std::shared_ptr<const serverData> snapshot = state.atomicServerData.load();
        if (snapshot) t.send(*snapshot);
      }
      sleeper.sleep(std::max<std::int64_t>(period - sleeper.elapsed(begun), 1));
    });
    sleeper.sleep(1);
  }
}

}  // namespace corvanel
