// The run loop's side of the agent's status record: its tasks (pass, post, pause check) run
// through these so that each outcome lands in the record, and the file is written after each.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_status.h"
#include "base/send_data_log.h"
#include "integrations/payload.h"
#include "service/send_data.h"

namespace corvanel {

struct IntegrationRow;

// Times one integration of the pass and records its result for the pass's status. Created just
// before the integration runs; record() once its status entry and the failures it recorded are
// known, with the time it ended, and gives back what it recorded. Nothing is recorded for an
// integration whose config file does not exist, nor outside the run loop (before
// startStatusRecording).
class IntegrationTimer {
 public:
  IntegrationTimer();
  std::optional<IntegrationResult> record(const IntegrationRow& row, const IntegrationStatus& entry,
                                          const std::vector<SendDataLog>& failures,
                                          std::chrono::steady_clock::time_point ended,
                                          std::string quickTestReason = {},
                                          bool recordSkipped = false) const;

 private:
  std::chrono::steady_clock::time_point begun_;
};

// Run-loop hooks. startStatusRecording notes the agent's start and writes the first file;
// recordedPass runs getData and records it; recordedSend posts (sendData in normal mode) and
// records the outcome; recordedPauseCheck asks isPaused and records the answer; each writes the
// file. A write that fails is reported on the console once per kind of failure text and never
// stops the agent.
void startStatusRecording(bool daemon);
Data recordedPass();
void recordedSend(const EncodedSnapshot& snapshot);
std::pair<bool, std::int64_t> recordedPauseCheck();

}  // namespace corvanel
