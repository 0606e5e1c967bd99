// The process-wide status record the run loop's tasks update, and the writing of its file.
// Reads /proc/self/stat and /proc/self/status for the agent's CPU and memory.
#include "agent/status_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "agent/collection_pass.h"
#include "base/atomic_file.h"
#include "base/console.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/host_paths.h"
#include "base/redact.h"
#include "base/runtime.h"
#include "base/send_data_log.h"
#include "base/settings.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "service/pause.h"
#include "service/self_update.h"
#include "service/send_data.h"
#include "state/local_storage.h"

namespace corvanel {
namespace {

// How many of a pass's failure texts the record keeps; the count is always complete.
constexpr std::size_t kKeptFailures = 5;

std::int64_t millisSince(std::chrono::steady_clock::time_point begun) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begun)
      .count();
}

// The record the run loop's tasks share, and what a pass in progress has gathered so far.
struct Recorder {
  std::mutex mu;
  bool active = false;  // only the run loop writes the file; `test` and `collect` do not
  AgentStatus status;
  // Counts passes begun; a pass the watchdog gave up on may still end later, and must not
  // overwrite what a newer pass recorded.
  std::uint64_t passesBegun = 0;
  std::chrono::steady_clock::time_point steadyStart;
  std::uint64_t ticksAtStart = 0;
  std::string lastWriteFailure;
};

Recorder& recorder() {
  // Never destroyed: the daemon ends with its tasks still running, and one of them may be
  // writing the file at that moment.
  static Recorder* const r = new Recorder;
  return *r;
}

std::string readSelf(const char* name) {
  std::string text;
  UniqueFd fd(openRetry(hostPathsFromSettings().procFile(std::string("self/") + name), O_RDONLY));
  if (fd.get() < 0 || readUpTo(fd.get(), text, 65536) != 0) return "";
  return text;
}

// Memory now and CPU per minute since the recording started. Called with the lock held.
void sampleResources(Recorder& r) {
  if (const auto rss = parseRssKib(readSelf("status"))) r.status.rssKib = *rss;
  const auto ticks = parseCpuTicks(readSelf("stat"));
  const long hz = ::sysconf(_SC_CLK_TCK);
  const double minutes = static_cast<double>(millisSince(r.steadyStart)) / 60000.0;
  if (ticks && hz > 0 && minutes > 0 && ticks->total >= r.ticksAtStart) {
    const double seconds = static_cast<double>(ticks->total - r.ticksAtStart) / hz;
    r.status.cpuSecondsPerMinute = seconds / minutes;
  }
}

// Called with the lock held; now is the time the record is written.
void writeStatusFile(Recorder& r, std::int64_t now) {
  sampleResources(r);
  r.status.written = now;
  std::string failure;
  if (auto st = ensureRuntimeDirectory(); !st) failure = st.error().message;
  if (failure.empty()) {
    // Root only: the file tells which integrations exist and how they fail.
    if (auto st = writeFileAtomic(statusFilePath(), encodeAgentStatus(r.status), 0600,
                                  Durability::kReplaceOnly);
        !st) {
      failure = st.error().message;
    }
  }
  // A disk that stays full would repeat the same line every pass.
  if (!failure.empty() && failure != r.lastWriteFailure) {
    fmtPrintlnWithTime("Unable to write status file: " + failure);
  }
  r.lastWriteFailure = failure;
}

}  // namespace

std::vector<IntegrationResult> integrationResults(const std::vector<IntegrationOutcome>& outcomes,
                                                  bool firstPass) {
  std::vector<IntegrationResult> results;
  for (const IntegrationOutcome& o : outcomes) {
    if (o.row == nullptr) continue;
    if (pathState(integrationConfigPath(o.row->configFile.fileName)) == PathState::kMissing)
      continue;
    IntegrationSeen seen = o.seen;
    seen.firstPass = firstPass;
    results.push_back(integrationResult(o.entry, seen, o.durationMs));
  }
  return results;
}

void startStatusRecording(bool daemon, const UnixClock& clock) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.active = true;
  r.status = AgentStatus{};
  r.status.pid = ::getpid();
  r.status.daemon = daemon;
  r.status.started = clock();
  r.status.version = settings().agentVersion;
  r.status.configFile = settings().configFileStore;
  // The foreground agent's lines go to its standard output.
  if (daemon) r.status.logFile = settings().logFile;
  r.steadyStart = std::chrono::steady_clock::now();
  if (const auto ticks = parseCpuTicks(readSelf("stat"))) {
    r.status.processStart = ticks->starttime;
    r.ticksAtStart = ticks->total;
  }
  writeStatusFile(r, clock());
}

Data recordedPass(const UnixClock& clock) {
  return recordedPass([] { return collectPass(); }, clock);
}

Data recordedPass(const std::function<CollectedPass()>& collect, const UnixClock& clock) {
  std::uint64_t passNumber = 0;
  {
    Recorder& r = recorder();
    std::lock_guard lock(r.mu);
    passNumber = ++r.passesBegun;
  }
  const std::int64_t started = clock();
  const auto begun = std::chrono::steady_clock::now();
  CollectedPass collected = collect();
  PassRecord pass;
  pass.started = started;
  pass.durationMs = millisSince(begun);
  std::vector<IntegrationResult> integrations =
      integrationResults(collected.integrations, passNumber == 1);
  Data data = std::move(collected.data);
  if (data.Log) {
    pass.failureCount = static_cast<std::int64_t>(data.Log->size());
    for (std::size_t i = 0; i < data.Log->size() && i < kKeptFailures; ++i) {
      pass.failures.push_back(shortenedFailure((*data.Log)[i].Message));
    }
  }
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  if (passNumber != r.passesBegun) return data;
  r.status.pass = std::move(pass);
  r.status.integrations = std::move(integrations);
  if (r.active) writeStatusFile(r, clock());
  return data;
}

void recordedSend(const EncodedSnapshot& snapshot, const UnixClock& clock,
                  const UpdateCommands& commands) {
  // The period the run loop read for this sending task; the next one starts after it.
  const std::int64_t period = runtime().sendDataStall.load();
  const std::int64_t at = clock();
  const auto begun = std::chrono::steady_clock::now();
  const SendOutcome outcome = sendData(false, snapshot, clock, commands);
  // A post the service accepted is what proves a freshly upgraded version.
  if (outcome.sent) afterAcceptedPost();
  const std::int64_t secondMs = std::max<std::int64_t>(settings().agentSecondMs, 1);
  const std::int64_t waitMs = std::max(period * secondMs, millisSince(begun) + secondMs);
  PostRecord post{at, outcome.status, shortenedFailure(outcome.result),
                  static_cast<std::int64_t>(outcome.bytes), at + (waitMs + 999) / 1000};
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  if (!outcome.nodeUrl.empty()) r.status.endpoint = redactUrlCredentials(outcome.nodeUrl);
  if (outcome.sent) {
    ++r.status.postsSent;
  } else {
    ++r.status.postsFailed;
    r.status.lastFailedPost = post;
  }
  r.status.post = std::move(post);
  if (r.active) writeStatusFile(r, clock());
}

std::pair<bool, std::int64_t> recordedPauseCheck(const UnixClock& clock) {
  const std::int64_t at = clock();
  const auto answer = isPaused();
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.status.pause = PauseRecord{at, answer.first, answer.first ? answer.second : 0};
  if (r.active) writeStatusFile(r, clock());
  return answer;
}

}  // namespace corvanel
