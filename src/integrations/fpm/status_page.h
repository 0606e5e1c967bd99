// The process manager's status page in its JSON form with per-process detail ("?json&full"):
// the pool's figures and one entry per pool process. Parsing is a pure function over the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanel {

// One pool process as the page lists it.
struct FpmProcessStructurePure {
  std::int64_t Pid = 0;
  std::string State;
  std::int64_t StartTime = 0;
  std::int64_t StartSince = 0;
  std::int64_t Requests = 0;
  std::int64_t RequestDuration = 0;
  std::string RequestMethod;
  std::string RequestUri;
  std::int64_t ContentLength = 0;
  std::string User;
  std::string Script;
  double LastRequestCpu = 0;
  std::int64_t LastRequestMemory = 0;
  bool operator==(const FpmProcessStructurePure&) const = default;
};

// The whole page as read (raw counters, not rates).
struct FpmStructurePure {
  std::string Pool;
  std::string ProcessManager;
  std::int64_t StartTime = 0;
  std::int64_t StartSince = 0;
  std::int64_t AcceptedConn = 0;
  std::int64_t ListenQueue = 0;
  std::int64_t MaxListenQueue = 0;
  std::int64_t ListenQueueLen = 0;
  std::int64_t IdleProcesses = 0;
  std::int64_t ActiveProcesses = 0;
  std::int64_t TotalProcesses = 0;
  std::int64_t MaxActiveProcesses = 0;
  std::int64_t MaxChildrenReached = 0;
  std::int64_t SlowRequests = 0;
  std::vector<FpmProcessStructurePure> Processes = {};
  bool operator==(const FpmStructurePure&) const = default;
};

// Reads body as one JSON object. Members ("accepted conn", ...) match exactly or in another
// letter case, the last match wins, null keeps the default, others are ignored. A member of the
// wrong kind (a text for a number, a fraction or an out-of-range value for an integer) fails the
// whole page; invalid UTF-8 inside a text (a request URI as the client sent it) reads as U+FFFD.
[[nodiscard]] Result<FpmStructurePure> parseFpmStatusPage(std::string_view body);

// The "{Pool:www ProcessManager:dynamic ... Processes:[{Pid:7 State:Idle ...}]}" rendering of a
// page for verbose output.
std::string renderFpmStatusPage(const FpmStructurePure& page);

}  // namespace corvanel
