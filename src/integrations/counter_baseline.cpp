// The counter baseline rule: storing the new baseline and deciding whether this pass has rates.
#include "integrations/counter_baseline.h"

#include <cmath>

#include "base/console.h"
#include "base/send_data_log.h"

namespace corvanel {
namespace {

// The caller appends the reason directly, so a custom prefix has to bring its own closing
// separator, as the default does with ": ".
std::string writeFailure(const CounterBaseline& baseline) {
  if (!baseline.writeFailurePrefix.empty()) return std::string(baseline.writeFailurePrefix);
  return "Unable to update " + std::string(baseline.name) + " storage file: ";
}

}  // namespace

std::string skipSequenceMessage(std::string_view name) {
  return "Skipping " + std::string(name) + " sequence to prevent false incidents";
}

bool isSkipSequenceMessage(std::string_view text) {
  // Must stay in step with the wording of skipSequenceMessage. The strict size test keeps head and
  // tail from overlapping and demands a name of at least one character.
  constexpr std::string_view kHead = "Skipping ";
  constexpr std::string_view kTail = " sequence to prevent false incidents";
  return text.size() > kHead.size() + kTail.size() && text.starts_with(kHead) &&
         text.ends_with(kTail);
}

void restartCounterBaseline(const CounterBaseline& baseline, const FieldValues& row,
                            const std::string& message) {
  // A failed write does not end the call: message is still reported afterwards, so one call can
  // give two reports.
  if (Status written = writeIntegrationStorage(baseline.storage, row); !written) {
    reportFailure(writeFailure(baseline) + written.error().message, baseline.typeId);
  }
  if (!message.empty()) reportFailure(message, baseline.typeId);
}

std::optional<double> advanceCounterBaseline(const CounterBaseline& baseline,
                                             const FieldValues& row, std::int64_t storedTime,
                                             std::int64_t now) {
  // Storing comes before the time checks, so a pass skipped by them still leaves its counters for
  // the next one.
  if (Status written = writeIntegrationStorage(baseline.storage, row); !written) {
    reportFailure(writeFailure(baseline) + written.error().message, baseline.typeId);
    return std::nullopt;
  }
  if (storedTime == 0 && baseline.diffErrorOnZeroTime) {
    reportFailure(std::string(baseline.name) + " diff error", baseline.typeId);
    return std::nullopt;
  }
  // A zero or negative interval has no rate; the baseline just stored serves the next pass.
  if (now <= storedTime) {
    reportFailure(skipSequenceMessage(baseline.name), baseline.typeId);
    return std::nullopt;
  }
  // Above 0 here: stored 1000 and now 1060 give 60.0.
  return static_cast<double>(now - storedTime);
}

double counterRate(double previous, double current, double seconds) {
  // A fallen counter stays negative: 500 to 200 over 60 seconds is -5. Zero seconds would give
  // infinity or NaN, which becomes 0.
  const double rate = (current - previous) / seconds;
  return std::isfinite(rate) ? rate : 0;
}

}  // namespace corvanel
