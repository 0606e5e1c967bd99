// The run loop's side of the agent's status record: its tasks (pass, post, pause check) run
// through these so that each outcome lands in the record, and the file is written after each.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "agent/agent_status.h"
#include "agent/collection_pass.h"
#include "base/unix_clock.h"
#include "integrations/payload.h"
#include "service/send_data.h"

namespace corvanel {

// The record's results for a pass's integrations, in the pass's order: one for each integration
// whose config file exists (the configured ones), none for the others. firstPass: the agent's
// first pass since start, which finds no baseline.
std::vector<IntegrationResult> integrationResults(const std::vector<IntegrationOutcome>& outcomes,
                                                  bool firstPass);

// Run-loop hooks. startStatusRecording notes the agent's start and writes the first file;
// recordedPass runs the collection pass (collectPass, or collect) and records its failures and its
// integrations' results, handing back its document; recordedSend posts (sendData in normal mode)
// through commands and records the outcome; recordedPauseCheck asks isPaused and records the
// answer; each writes the file. The times in the record come from clock. A write that fails is
// reported on the console once per kind of failure text and never stops the agent.
void startStatusRecording(bool daemon, const UnixClock& clock);
Data recordedPass(const UnixClock& clock);
Data recordedPass(const std::function<CollectedPass()>& collect, const UnixClock& clock);
void recordedSend(const EncodedSnapshot& snapshot, const UnixClock& clock,
                  const UpdateCommands& commands);
std::pair<bool, std::int64_t> recordedPauseCheck(const UnixClock& clock);

}  // namespace corvanel
