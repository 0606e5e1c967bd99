// The running agent's own status: what the last pass and the last post did, how each configured
// integration fared, and the agent's memory and CPU use. The run loop keeps one record, written
// to statusFilePath() (0600, replaced whole) at start and after every pass and post; `status`
// reads it. The record never holds a secret: failure texts are cut and URL passwords masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "integrations/payload.h"

namespace corvanel {

// Raised whenever the file's members change meaning; a reader refuses any other value.
inline constexpr std::int64_t kStatusFormatVersion = 2;

struct IntegrationResult {
  std::string name;
  // "ok", "warming up" (no baseline yet, so no rates this pass), "skipped" or "failed"
  std::string result;
  std::string reason;  // why; "" when ok
  std::int64_t durationMs = 0;
  bool operator==(const IntegrationResult&) const = default;
};

struct PassRecord {
  std::int64_t started = 0;  // Unix seconds
  std::int64_t durationMs = 0;
  std::int64_t failureCount = 0;
  std::vector<std::string> failures;  // the first few, shortened
  bool operator==(const PassRecord&) const = default;
};

struct PostRecord {
  std::int64_t at = 0;  // Unix seconds
  std::string status;   // HTTP status text, "" when nothing was posted
  std::string result;   // the outcome line, without any response body
  std::int64_t bytes = 0;
  std::int64_t next = 0;  // when the sending task posts again (Unix seconds)
  bool operator==(const PostRecord&) const = default;
};

// The last remote pause check.
struct PauseRecord {
  std::int64_t checked = 0;  // Unix seconds
  bool paused = false;
  std::int64_t until = 0;  // Unix seconds; 0 when not paused
  bool operator==(const PauseRecord&) const = default;
};

struct AgentStatus {
  std::int64_t pid = 0;
  // Start time of the process in clock ticks after boot (/proc/<pid>/stat): tells the agent
  // apart from a later process that got the same pid.
  std::uint64_t processStart = 0;
  bool daemon = false;
  std::int64_t started = 0;  // Unix seconds
  std::int64_t written = 0;  // Unix seconds
  std::string version;
  std::string configFile;
  std::string logFile;   // "" when the log goes to standard output (foreground)
  std::string endpoint;  // the node URL the last post went to, URL credentials masked
  std::optional<PassRecord> pass;
  std::optional<PostRecord> post;
  std::int64_t postsSent = 0;    // since the agent started
  std::int64_t postsFailed = 0;  // not accepted, or not posted at all
  std::optional<PostRecord> lastFailedPost;
  std::optional<PauseRecord> pause;
  std::vector<IntegrationResult> integrations;
  std::int64_t rssKib = 0;
  double cpuSecondsPerMinute = 0;  // user + system, children included, over the agent's run
  bool operator==(const AgentStatus&) const = default;
};

// settings().runtimePath + "status.json".
std::string statusFilePath();

// The file's text: one JSON object carrying "format" = kStatusFormatVersion.
std::string encodeAgentStatus(const AgentStatus& status);

// Why a status text was refused.
enum class StatusTextProblem { kUnparsable, kOtherVersion };
struct StatusTextError {
  StatusTextProblem problem = StatusTextProblem::kUnparsable;
  std::int64_t version = 0;  // the version found, for kOtherVersion
};
// Reads encodeAgentStatus's text back. Anything not an object with every member of the right
// kind is kUnparsable; a "format" other than kStatusFormatVersion is kOtherVersion.
std::expected<AgentStatus, StatusTextError> decodeAgentStatus(std::string_view text);

// A failure text as the record keeps it: URL passwords masked, at most maxBytes bytes (cut at a
// character boundary, "..." appended).
std::string shortenedFailure(std::string_view text, std::size_t maxBytes = 200);

// What the pass saw of one integration besides its status entry.
struct IntegrationSeen {
  std::vector<std::string> failures;  // failure texts recorded while it ran
  std::string quickTestReason;        // why its quick test failed, when it said
  bool recordSkipped = false;         // its record went out marked skip
  // The agent's first pass since start: start empties the local storage, so no rates yet.
  bool firstPass = false;
};

// The result of one integration in a pass. The payload's and log's texts stay as they are; this
// adds the cause: a first pass that only stored the baseline is "warming up", a failed quick test
// says why, and a record marked skip with nothing reported is "failed", never "ok".
IntegrationResult integrationResult(const IntegrationStatus& entry, const IntegrationSeen& seen,
                                    std::int64_t durationMs);

// user + system + children's user + system ticks, and the start time, from /proc/<pid>/stat.
struct CpuTicks {
  std::uint64_t total = 0;
  std::uint64_t starttime = 0;
};
std::optional<CpuTicks> parseCpuTicks(std::string_view procStat);
// The VmRSS line of /proc/<pid>/status in KiB.
std::optional<std::int64_t> parseRssKib(std::string_view procStatus);

}  // namespace corvanel
