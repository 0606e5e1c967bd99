// The counter baseline rule: storing the new baseline and deciding whether this pass has rates.
#include "integrations/counter_baseline.h"

#include <cmath>

#include "base/console.h"
#include "base/send_data_log.h"

namespace corvanel {

void reportIntegrationProblem(std::uint32_t typeId, const std::string& message) {
  fmtPrintlnWithTimeVerbose(message);
  appendSendDataLog({typeId, message});
}

std::string skipSequenceMessage(std::string_view name) {
  return "Skipping " + std::string(name) + " sequence to prevent false incidents";
}

void restartCounterBaseline(const CounterBaseline& baseline, const FieldValues& row,
                            const std::string& message) {
  if (Status written = writeIntegrationStorage(baseline.storage, row); !written) {
    reportIntegrationProblem(baseline.typeId, "Unable to update " + std::string(baseline.name) +
                                                  " storage file: " + written.error().message);
  }
  if (!message.empty()) reportIntegrationProblem(baseline.typeId, message);
}

std::optional<double> advanceCounterBaseline(const CounterBaseline& baseline,
                                             const FieldValues& row, std::int64_t storedTime,
                                             std::int64_t now) {
  if (Status written = writeIntegrationStorage(baseline.storage, row); !written) {
    reportIntegrationProblem(baseline.typeId, "Unable to update " + std::string(baseline.name) +
                                                  " storage file: " + written.error().message);
    return std::nullopt;
  }
  if (storedTime == 0 && baseline.diffErrorOnZeroTime) {
    reportIntegrationProblem(baseline.typeId, std::string(baseline.name) + " diff error");
    return std::nullopt;
  }
  // A zero or negative interval has no rate; the baseline just stored serves the next pass.
  if (now <= storedTime) {
    reportIntegrationProblem(baseline.typeId, skipSequenceMessage(baseline.name));
    return std::nullopt;
  }
  return static_cast<double>(now - storedTime);
}

double counterRate(double previous, double current, double seconds) {
  const double rate = (current - previous) / seconds;
  return std::isfinite(rate) ? rate : 0;
}

}  // namespace corvanel
