// The agent proper: records its start, writes the pid file, takes a first snapshot, then keeps
// three periodic tasks going, each kind at most once at a time: the remote pause check, the
// collection and the sending of the latest snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "agent/pass_watchdog.h"
#include "agent/snapshot.h"
#include "base/unix_clock.h"
#include "integrations/payload.h"

namespace corvanel {

// The run loop's tunables and seams. Periods are counted in agent seconds; `second` says how
// long one lasts (tests shrink it so minutes pass in moments). The task bodies default to the
// real pass, pause check and post.
struct RunLoopSettings {
  // The Unix clock of the agent's start time.
  UnixClock unixNow = systemUnixNow;
  std::int64_t checkPauseStall = 300;
  std::int64_t getDataStall = 60;
  std::int64_t passBudget = kPassBudget;
  std::int32_t checkPauseFT = 6;
  std::chrono::milliseconds second{1000};
  std::function<Data()> collect;
  // Makes a pass's snapshot and encodes it, once: send is handed that text on every try.
  std::function<EncodedSnapshot(Data)> encode = encodeSnapshot;
  std::function<std::pair<bool, std::int64_t>()> checkPause;
  std::function<void(const EncodedSnapshot&)> send;
};

// The defaults above with getData, isPaused and sendData in normal mode, each recorded for the
// status file; clock is the loop's and the record's.
RunLoopSettings defaultRunLoopSettings(const UnixClock& clock);

// One shared snapshot, swapped under a mutex. Not std::atomic<std::shared_ptr>: g++ 12's
// version releases its internal lock after a load with relaxed order, so a load's read of the
// pointer races with the next store's write of it (ThreadSanitizer reports it).
class LatestSnapshot {
 public:
  void store(std::shared_ptr<const EncodedSnapshot> snapshot) {
    std::lock_guard lock(mu_);
    // The old snapshot leaves with the parameter, freed after the lock is let go.
    latest_.swap(snapshot);
  }
  std::shared_ptr<const EncodedSnapshot> load() const {
    std::lock_guard lock(mu_);
    return latest_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const EncodedSnapshot> latest_;
};

// The run loop's shared values.
struct AgentState {
  std::atomic<std::int32_t> isCorvanelPausedOnRemote{0};
  std::atomic<bool> isCheckPauseInProgress{false};
  std::atomic<bool> isGettingDataInProgress{false};
  std::atomic<bool> isSendDataInProgress{false};
  // The latest snapshot, encoded; replaced whole, read as a copy.
  LatestSnapshot atomicServerData;
};

// `start`: runs until stop is requested (never, for the agent itself). Returns early, without
// starting any task, when the pid file cannot be written. Waits for its running tasks before it
// returns, so a test's stop leaves nothing behind.
void start(bool daemon, const RunLoopSettings& tunables, AgentState& state, std::stop_token stop);

// The remote-pause rule of one check: counts consecutive paused answers up to checkPauseFT + 1
// and says so on standard output once sending has stopped.
void applyPauseAnswer(AgentState& state, std::int32_t checkPauseFT, bool paused,
                      std::int64_t until);

}  // namespace corvanel
