// The counter baseline rule shared by the integrations that report per-second rates of
// cumulative counters: each pass stores the raw counters it read with the pass's time, and the
// next pass divides the differences by the seconds in between.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/integration_files.h"

namespace corvanel {

struct CounterBaseline {
  std::string_view name;  // short name in messages: "nginx", "fpm", "redis"
  std::uint32_t typeId;   // the integration's log type id
  IntegrationFile storage;
  // Whether a stored time that converts to 0 is reported as "<name> diff error" (integrations
  // without their own unusable-baseline test).
  bool diffErrorOnZeroTime = false;
  // The report of a failed store, before the reason; empty for
  // "Unable to update <name> storage file: ".
  std::string_view writeFailurePrefix = {};
};

// "Skipping <name> sequence to prevent false incidents".
std::string skipSequenceMessage(std::string_view name);
// Whether text is such a message, for any name.
bool isSkipSequenceMessage(std::string_view text);

// The stored baseline cannot be used (the integration's own test, or a stored value that does not
// convert): stores row (the current raw counters with the current time, in the storage record's
// field order) and reports message unless it is empty. The caller returns its skipped record.
void restartCounterBaseline(const CounterBaseline& baseline, const FieldValues& row,
                            const std::string& message);

// The usable case: stores row, then gives the seconds since storedTime, or nullopt when this
// pass must be skipped (already reported): the write failed ("Unable to update <name> storage
// file: <reason>"), the stored time is 0 where that is an error ("<name> diff error"), or now is
// not later than storedTime (two passes in one second, a clock set back), which gives no
// meaningful rate and keeps the new baseline for the next pass.
std::optional<double> advanceCounterBaseline(const CounterBaseline& baseline,
                                             const FieldValues& row, std::int64_t storedTime,
                                             std::int64_t now);

// (current - previous) / seconds; 0 when that is not a finite number.
double counterRate(double previous, double current, double seconds);

}  // namespace corvanel
