// The status record: its file format (written with the payload's JSON writer, read back with a
// strict member-by-member check) and the process-wide record the run loop's tasks update. Reads
// /proc/self/stat and /proc/self/status for the agent's CPU and memory.
#include "agent/agent_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/collection_pass.h"
#include "base/atomic_file.h"
#include "base/console.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/numbers.h"
#include "base/redact.h"
#include "base/runtime.h"
#include "base/send_data_log.h"
#include "base/settings.h"
#include "integrations/registry.h"
#include "service/send_data.h"
#include "stats/json_writer.h"

namespace corvanel {
namespace {

// How many of a pass's failure texts the record keeps; the count is always complete.
constexpr std::size_t kKeptFailures = 5;

using Json = nlohmann::json;

std::int64_t millisSince(std::chrono::steady_clock::time_point begun) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begun)
      .count();
}

void writeInt(JsonWriter& w, std::string_view key, std::int64_t v) {
  w.key(key);
  w.integer(v);
}
void writeText(JsonWriter& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}

// Strict reading: a member that is missing or of another kind makes the whole text unparsable.
struct Reader {
  bool ok = true;
  const Json* member(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) {
      ok = false;
      return nullptr;
    }
    return &*it;
  }
  std::int64_t integer(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_number_integer()) return ok = false, 0;
    return v->get<std::int64_t>();
  }
  std::uint64_t unsignedInteger(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_number_unsigned()) return ok = false, 0;
    return v->get<std::uint64_t>();
  }
  double number(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_number()) return ok = false, 0;
    return v->get<double>();
  }
  bool boolean(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_boolean()) return ok = false, false;
    return v->get<bool>();
  }
  std::string text(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_string()) return ok = false, std::string();
    return v->get<std::string>();
  }
  // The member when it is an object, nullptr for null; anything else fails.
  const Json* objectOrNull(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return ok = false, nullptr;
    return v;
  }
  const Json* array(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (v == nullptr || !v->is_array()) return ok = false, nullptr;
    return v;
  }
};

// The record the run loop's tasks share, and what a pass in progress has gathered so far.
struct Recorder {
  std::mutex mu;
  bool active = false;  // only the run loop writes the file; `test` and `collect` do not
  AgentStatus status;
  std::vector<IntegrationResult> passIntegrations;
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
  UniqueFd fd(openRetry(settings().procRoot + "/self/" + name, O_RDONLY));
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

// Called with the lock held.
void writeStatusFile(Recorder& r) {
  sampleResources(r);
  r.status.written = runtime().unixNow();
  std::string failure;
  if (pathState(settings().localStoragePath) == PathState::kMissing) {
    if (auto st = makeDirectories(settings().localStoragePath, 0755); !st) {
      failure = st.error().message;
    }
  }
  if (failure.empty()) {
    // Root only: the file tells which integrations exist and how they fail.
    if (auto st = writeFileAtomic(statusFilePath(), encodeAgentStatus(r.status), 0600); !st) {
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

std::string statusFilePath() {
  std::string dir = settings().localStoragePath;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir + "status.json";
}

std::string encodeAgentStatus(const AgentStatus& s) {
  JsonWriter w;
  w.beginObject();
  writeInt(w, "format", kStatusFormatVersion);
  writeInt(w, "pid", s.pid);
  w.key("process_start");
  w.unsignedInteger(s.processStart);
  writeText(w, "mode", s.daemon ? "daemon" : "foreground");
  writeInt(w, "started", s.started);
  writeInt(w, "written", s.written);
  w.key("last_pass");
  if (s.pass) {
    w.beginObject();
    writeInt(w, "started", s.pass->started);
    writeInt(w, "duration_ms", s.pass->durationMs);
    writeInt(w, "failure_count", s.pass->failureCount);
    w.key("failures");
    w.beginArray();
    for (const auto& f : s.pass->failures) w.string(f);
    w.endArray();
    w.endObject();
  } else {
    w.null();
  }
  w.key("last_post");
  if (s.post) {
    w.beginObject();
    writeInt(w, "at", s.post->at);
    writeText(w, "status", s.post->status);
    writeText(w, "result", s.post->result);
    writeInt(w, "bytes", s.post->bytes);
    writeInt(w, "next", s.post->next);
    w.endObject();
  } else {
    w.null();
  }
  w.key("integrations");
  w.beginArray();
  for (const auto& i : s.integrations) {
    w.beginObject();
    writeText(w, "name", i.name);
    writeText(w, "result", i.result);
    writeText(w, "reason", i.reason);
    writeInt(w, "duration_ms", i.durationMs);
    w.endObject();
  }
  w.endArray();
  writeInt(w, "rss_kib", s.rssKib);
  w.key("cpu_seconds_per_minute");
  w.number(s.cpuSecondsPerMinute);
  w.endObject();
  return w.take();
}

std::expected<AgentStatus, StatusTextError> decodeAgentStatus(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(StatusTextError{});
  Reader rd;
  const std::int64_t version = rd.integer(doc, "format");
  if (!rd.ok) return std::unexpected(StatusTextError{});
  if (version != kStatusFormatVersion) {
    return std::unexpected(StatusTextError{StatusTextProblem::kOtherVersion, version});
  }
  AgentStatus s;
  s.pid = rd.integer(doc, "pid");
  s.processStart = rd.unsignedInteger(doc, "process_start");
  const std::string mode = rd.text(doc, "mode");
  if (mode != "daemon" && mode != "foreground") rd.ok = false;
  s.daemon = mode == "daemon";
  s.started = rd.integer(doc, "started");
  s.written = rd.integer(doc, "written");
  if (const Json* p = rd.objectOrNull(doc, "last_pass")) {
    PassRecord pass;
    pass.started = rd.integer(*p, "started");
    pass.durationMs = rd.integer(*p, "duration_ms");
    pass.failureCount = rd.integer(*p, "failure_count");
    if (const Json* list = rd.array(*p, "failures")) {
      for (const Json& f : *list) {
        if (!f.is_string()) return std::unexpected(StatusTextError{});
        pass.failures.push_back(f.get<std::string>());
      }
    }
    s.pass = std::move(pass);
  }
  if (const Json* p = rd.objectOrNull(doc, "last_post")) {
    PostRecord post;
    post.at = rd.integer(*p, "at");
    post.status = rd.text(*p, "status");
    post.result = rd.text(*p, "result");
    post.bytes = rd.integer(*p, "bytes");
    post.next = rd.integer(*p, "next");
    s.post = std::move(post);
  }
  if (const Json* list = rd.array(doc, "integrations")) {
    for (const Json& i : *list) {
      if (!i.is_object()) return std::unexpected(StatusTextError{});
      IntegrationResult r;
      r.name = rd.text(i, "name");
      r.result = rd.text(i, "result");
      r.reason = rd.text(i, "reason");
      r.durationMs = rd.integer(i, "duration_ms");
      s.integrations.push_back(std::move(r));
    }
  }
  s.rssKib = rd.integer(doc, "rss_kib");
  s.cpuSecondsPerMinute = rd.number(doc, "cpu_seconds_per_minute");
  if (!rd.ok) return std::unexpected(StatusTextError{});
  return s;
}

std::string shortenedFailure(std::string_view text, std::size_t maxBytes) {
  std::string s = redactUrlCredentials(text);
  if (s.size() <= maxBytes) return s;
  std::size_t cut = maxBytes;
  // Back to the first byte of a character, so the text stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s + "...";
}

IntegrationResult integrationResult(const IntegrationStatus& entry,
                                    const std::vector<std::string>& failures,
                                    std::int64_t durationMs) {
  IntegrationResult r{entry.Name, "ok", "", durationMs};
  const std::string first = failures.empty() ? "" : shortenedFailure(failures.front());
  if (entry.ConfigStatus == 0) {
    r.result = "skipped";
    r.reason = "not configured";
  } else if (entry.ConfigStatus != 1) {
    r.result = "failed";
    r.reason = "config file cannot be read";
  } else if (entry.Status != 1) {
    r.result = "skipped";
    r.reason = first.empty() ? "quick test failed" : "quick test failed: " + first;
  } else if (!first.empty()) {
    r.result = "failed";
    r.reason = first;
  }
  return r;
}

std::optional<CpuTicks> parseCpuTicks(std::string_view procStat) {
  // The name may hold ")" and blanks: fields are counted after the last ")". What follows it
  // is field 3 (state); utime..cstime are fields 14-17, starttime is field 22.
  const auto close = procStat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = procStat.substr(close + 1);
  std::vector<std::string_view> fields;
  while (fields.size() < 20) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  CpuTicks t;
  for (std::size_t i = 11; i <= 14; ++i) {  // fields 14-17
    const auto v = parseU64(fields[i]);
    if (!v) return std::nullopt;
    t.total += *v;
  }
  const auto start = parseU64(fields[19]);  // field 22
  if (!start) return std::nullopt;
  t.starttime = *start;
  return t;
}

std::optional<std::int64_t> parseRssKib(std::string_view procStatus) {
  const auto at = procStatus.find("\nVmRSS:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = procStatus.substr(at + 7);
  line = line.substr(0, line.find('\n'));
  const auto begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  line.remove_prefix(begin);
  const auto unit = line.find(' ');
  if (unit == std::string_view::npos || line.substr(unit + 1) != "kB") return std::nullopt;
  const auto v = parseI64(line.substr(0, unit));
  if (!v) return std::nullopt;
  return *v;
}

IntegrationTimer::IntegrationTimer()
    : begun_(std::chrono::steady_clock::now()), failuresBefore_(sendDataLogSize()) {}

std::optional<IntegrationResult> IntegrationTimer::record(const IntegrationRow& row,
                                                          const IntegrationStatus& entry) const {
  {
    Recorder& r = recorder();
    std::lock_guard lock(r.mu);
    if (!r.active) return std::nullopt;
  }
  const std::string path =
      settings().integrationsPath + "integrations/" + std::string(row.configFile);
  if (pathState(path) == PathState::kMissing) return std::nullopt;
  std::vector<std::string> failures;
  for (auto& f : sendDataLogFrom(failuresBefore_)) failures.push_back(std::move(f.Message));
  IntegrationResult result = integrationResult(entry, failures, millisSince(begun_));
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.passIntegrations.push_back(result);
  return result;
}

void startStatusRecording(bool daemon) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.active = true;
  r.status = AgentStatus{};
  r.status.pid = ::getpid();
  r.status.daemon = daemon;
  r.status.started = runtime().unixNow();
  r.steadyStart = std::chrono::steady_clock::now();
  if (const auto ticks = parseCpuTicks(readSelf("stat"))) {
    r.status.processStart = ticks->starttime;
    r.ticksAtStart = ticks->total;
  }
  writeStatusFile(r);
}

Data recordedPass() {
  {
    Recorder& r = recorder();
    std::lock_guard lock(r.mu);
    r.passIntegrations.clear();
  }
  const std::int64_t started = runtime().unixNow();
  const auto begun = std::chrono::steady_clock::now();
  Data data = getData();
  PassRecord pass;
  pass.started = started;
  pass.durationMs = millisSince(begun);
  if (data.Log) {
    pass.failureCount = static_cast<std::int64_t>(data.Log->size());
    for (std::size_t i = 0; i < data.Log->size() && i < kKeptFailures; ++i) {
      pass.failures.push_back(shortenedFailure((*data.Log)[i].Message));
    }
  }
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.status.pass = std::move(pass);
  r.status.integrations = std::move(r.passIntegrations);
  r.passIntegrations.clear();
  if (r.active) writeStatusFile(r);
  return data;
}

void recordedSend(const serverData& snapshot) {
  // The period the run loop read for this sending task; the next one starts after it.
  const std::int64_t period = runtime().sendDataStall.load();
  const std::int64_t at = runtime().unixNow();
  const auto begun = std::chrono::steady_clock::now();
  const SendOutcome outcome = sendData(false, snapshot);
  const std::int64_t secondMs = std::max<std::int64_t>(settings().agentSecondMs, 1);
  const std::int64_t waitMs = std::max(period * secondMs, millisSince(begun) + secondMs);
  PostRecord post{at, outcome.status, shortenedFailure(outcome.result),
                  static_cast<std::int64_t>(outcome.bytes), at + (waitMs + 999) / 1000};
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.status.post = std::move(post);
  if (r.active) writeStatusFile(r);
}

}  // namespace corvanel
