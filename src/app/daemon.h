// Daemon mode: launching the daemon process (`start -d`) and the pieces of the daemon-process
// branch: the rotation period from its arguments, the log stream pointed at the rotating log, and
// descriptor hygiene so no program the agent runs inherits the pid-file lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/log_file.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/settings.h"

namespace corvanel {

// Development environments only: the length of one rotation day in milliseconds. The daemon then
// rotates every that-many milliseconds times the period, and its rotation clock runs one day per
// such day, so rotation and pruning can be watched in seconds.
inline constexpr std::string_view kDevLogDayVariable = "CORVANEL_DEV_LOG_DAY_MS";

// `createDaemon`: starts the running executable again, detached in its own session, with the
// daemon marker in its environment and cntxt's argument list and working directory. Its standard
// output and error are the log file (opened for appending, created with cntxt's mode), standard
// input and descriptor 3 the null device, and descriptor 4 the pid file, which the launcher has
// locked (exclusive, non-blocking) so that the daemon keeps holding the lock; the launcher also
// writes the daemon's pid into it. Failures: "daemon: Resource temporarily unavailable" when
// another process holds the lock exclusively (shared holders, `status` probes, are waited out for
// a few seconds); "op path: reason" for the rest.
[[nodiscard]] Status createDaemon(const DaemonContext& cntxt);

// `logRotationPeriod` from the daemon's arguments: each argument holding ":" whose first piece is
// "logRotationPeriod" sets it from the second piece (0 means 1; text that is not a 32-bit
// decimal prints the "Failed to set log rotation" line and means 1), followed by the
// "Log rotation period = N day" line on the log stream. 1 when no argument names it.
std::int32_t logRotationPeriodFromArgs(const std::vector<std::string>& args);

// Seams of the rotation: how long a day lasts and what time a rotation reads.
struct LogRotationOptions {
  std::chrono::milliseconds day{std::chrono::hours(24)};
  LogFile::Clock clock;  // empty: the system clock
};

// The real day and clock; in a development environment with CORVANEL_DEV_LOG_DAY_MS set, the
// shortened day and a clock that runs as fast.
LogRotationOptions daemonRotationOptions();

// What setupLog started. Dropping it stops the rotation task (the log stream keeps writing
// through the LogFile until setLogSink is called again).
struct LogSetup {
  std::shared_ptr<LogFile> log;
  std::jthread rotation;  // rotates, and writes held lines once due
};

// The daemon's log holds a post's success line ("HTTP status:200 - Server data sent") for up to
// kLogHoldWindow; every other line is written at once with what is held.
LogHolding daemonLogHolding();

// `setupLog`: the log stream writes through a LogFile named settings().logFile over stream (the
// daemon's standard error), holding lines as holding says. With days > 0 a task rotates it every
// days × opts.day, counted from now, and points the log stream at it again; a failure is written
// to the log stream as "Unable to rotate log: " + text. A period too long to count in
// nanoseconds, or a rotation task the system refuses to start, never rotates (and says so in the
// same way). The same task writes held lines as soon as they are due, so they never wait for a
// next line.
LogSetup setupLog(std::int64_t days, UniqueFd stream, const LogRotationOptions& opts = {},
                  LogHolding holding = {});

// Sets close-on-exec on every descriptor above standard error: the null device and the locked
// pid file the launcher handed down must not reach the programs the agent runs (a package
// manager that outlives the agent would otherwise keep the lock from the next daemon).
void closeOnExecAboveStdio();

}  // namespace corvanel
