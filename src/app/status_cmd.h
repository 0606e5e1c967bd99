// `status`: whether the agent runs and what its status file says, read without contacting the
// service. The agent runs when the pid file names a live process that is the one the status
// file describes (same pid and start time), or when the daemon's lock on the pid file is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_status.h"
#include "integrations/presence.h"

namespace corvanel {

struct statusT {
  bool Json = false;
};

// What the pid file holds: exists is false when it cannot be opened; pid is absent when it holds
// no positive number.
struct PidFileState {
  bool exists = false;
  std::optional<std::int64_t> pid;
};

struct Liveness {
  bool running = false;
  std::int64_t pid = 0;
  // The status file was written by this very process (not by an earlier run).
  bool recordMatches = false;
  std::string why;  // why not running; "" when running
};

// Whether a process holds the daemon's exclusive flock on the pid file at path, asked of the lock
// itself: /proc/locks, in a PID namespace, leaves out a lock whose creator (the launcher, which
// has exited) is not visible there. A shared, non-blocking attempt on a descriptor of our own
// fails only while an exclusive lock is held and, when it succeeds, is dropped at once; `start -d`
// waits such a shared holder out instead of failing (see createDaemon).
bool pidFileLocked(const std::string& path);

// procStart: the start time of the pid's process, absent when it does not exist or is a zombie.
// record: the status file's content, when it could be read.
Liveness judgeLiveness(const PidFileState& pidFile, bool lockHeld,
                       std::optional<std::uint64_t> procStart, const AgentStatus* record);

// The exit status of `status` when the agent is not running (the init scripts' convention).
inline constexpr int kStatusNotRunning = 3;

// The human form: aligned lines; times as local time with "(N s ago)" or "(in N s)".
// statusFile: the file's path, shown beside its age.
std::string formatStatus(const AgentStatus& record, const Liveness& live, std::int64_t now,
                         std::string_view statusFile = {});

// The JSON form: {"running", "pid", "reason", "now", "status_file", "not_set_up": the
// integrations found here but not set up (see notSetUpJson), "status": the file's record}.
std::string formatStatusJson(const AgentStatus& record, const Liveness& live, std::int64_t now,
                             std::string_view statusFile,
                             const std::vector<NotSetUp>& notSetUp = {});
// When the file cannot be used: the same head, then "error": the one line saying why.
std::string formatStatusJsonError(std::string_view error, const Liveness& live, std::int64_t now,
                                  std::string_view statusFile);

int statusCmd(const statusT& o);

}  // namespace corvanel
