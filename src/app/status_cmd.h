// `status`: whether the agent runs and what its status file says, read without contacting the
// service. The agent runs when the pid file names a live process that is the one the status
// file describes (same pid and start time), or when the daemon's lock on the pid file is held
// (looked up in /proc/locks rather than probed, so `status` never competes with `start -d` for
// the lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_status.h"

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

// Whether /proc/locks text lists a flock on the file with this device and inode (a waiter's
// "->" line does not count: it does not hold the lock).
bool flockListed(std::string_view procLocks, unsigned devMajor, unsigned devMinor,
                 std::uint64_t inode);

// procStart: the start time of the pid's process, absent when it does not exist or is a zombie.
// record: the status file's content, when it could be read.
Liveness judgeLiveness(const PidFileState& pidFile, bool lockHeld,
                       std::optional<std::uint64_t> procStart, const AgentStatus* record);

// The human form: aligned lines; times as local time with "(N s ago)" or "(in N s)".
std::string formatStatus(const AgentStatus& record, const Liveness& live, std::int64_t now);

// The JSON form: {"running", "pid", "reason", "now", "status": the file's record}.
std::string formatStatusJson(const AgentStatus& record, const Liveness& live, std::int64_t now);

int statusCmd(const statusT& o);

}  // namespace corvanel
