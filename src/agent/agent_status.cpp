// The status record's file format (written with the payload's JSON writer, read back with a
// strict member-by-member check), the per-integration result rule and the parsers of the two
// /proc files the agent reads about itself.
#include "agent/agent_status.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/redact.h"
#include "base/settings.h"
#include "integrations/counter_baseline.h"
#include "stats/json_writer.h"

namespace corvanel {
namespace {

using Json = nlohmann::json;

// Emits one key and its value as a pair, so it may only be called while an object is open. Both
// helpers pair them to keep a key from being left without a value.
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
  // Only ever goes from true to false. A caller can therefore read many members in a row and test
  // it once at the end; whatever was returned after a failure is a zero or empty filler that must
  // not be used.
  bool ok = true;
  // The pointer leads into the parsed document, not to a copy, so it is valid only while that
  // document lives.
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
    // The comma expression lowers ok and returns 0 in one statement. A number written with a
    // fraction, such as 3.0, is not an integer here and is refused.
    if (v == nullptr || !v->is_number_integer()) return ok = false, 0;
    return v->get<std::int64_t>();
  }
  std::uint64_t unsignedInteger(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    // The parser stores an integer without a minus sign as unsigned, so 0 passes and -1 is
    // refused.
    if (v == nullptr || !v->is_number_unsigned()) return ok = false, 0;
    return v->get<std::uint64_t>();
  }
  double number(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    // Takes integers as well as fractions, so a value written as plain 0 still reads back.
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
    // Both cases return nullptr but differ in ok: member() has already lowered it for a missing
    // key, while an explicit null leaves it up.
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return ok = false, nullptr;
    return v;
  }
  const Json* array(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    // Unlike objectOrNull, null is refused here; a list without entries has to be an empty array.
    if (v == nullptr || !v->is_array()) return ok = false, nullptr;
    return v;
  }
};

void writePost(JsonWriter& w, std::string_view key, const std::optional<PostRecord>& post) {
  w.key(key);
  if (!post) return w.null();
  w.beginObject();
  writeInt(w, "at", post->at);
  writeText(w, "status", post->status);
  writeText(w, "result", post->result);
  writeInt(w, "bytes", post->bytes);
  writeInt(w, "next", post->next);
  w.endObject();
}

std::optional<PostRecord> readPost(Reader& rd, const Json& doc, const char* key) {
  const Json* p = rd.objectOrNull(doc, key);
  if (p == nullptr) return std::nullopt;
  PostRecord post;
  post.at = rd.integer(*p, "at");
  post.status = rd.text(*p, "status");
  post.result = rd.text(*p, "result");
  post.bytes = rd.integer(*p, "bytes");
  post.next = rd.integer(*p, "next");
  return post;
}

}  // namespace

std::string statusFilePath() {
  std::string dir = settings().runtimePath;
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
  writeText(w, "version", s.version);
  writeText(w, "config_file", s.configFile);
  writeText(w, "log_file", s.logFile);
  writeText(w, "endpoint", s.endpoint);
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
  writePost(w, "last_post", s.post);
  writeInt(w, "posts_sent", s.postsSent);
  writeInt(w, "posts_failed", s.postsFailed);
  writePost(w, "last_failed_post", s.lastFailedPost);
  w.key("pause");
  if (s.pause) {
    w.beginObject();
    writeInt(w, "checked", s.pause->checked);
    w.key("paused");
    w.boolean(s.pause->paused);
    writeInt(w, "until", s.pause->until);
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
  s.version = rd.text(doc, "version");
  s.configFile = rd.text(doc, "config_file");
  s.logFile = rd.text(doc, "log_file");
  s.endpoint = rd.text(doc, "endpoint");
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
  s.post = readPost(rd, doc, "last_post");
  s.postsSent = rd.integer(doc, "posts_sent");
  s.postsFailed = rd.integer(doc, "posts_failed");
  s.lastFailedPost = readPost(rd, doc, "last_failed_post");
  if (const Json* p = rd.objectOrNull(doc, "pause")) {
    PauseRecord pause;
    pause.checked = rd.integer(*p, "checked");
    pause.paused = rd.boolean(*p, "paused");
    pause.until = rd.integer(*p, "until");
    s.pause = pause;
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
  // Masking sees the whole text, before the cut can split a URL in two.
  std::string s = redactUrlCredentials(text);
  if (s.size() <= maxBytes) return s;
  // The limit covers the kept part; the three dots come on top, so 250 ASCII bytes with a limit of
  // 200 become 203. If byte 200 is the second byte of a character starting at 199, the cut moves
  // to 199 and that character is dropped whole.
  std::size_t cut = maxBytes;
  // Back to the first byte of a character, so the text stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s + "...";
}

IntegrationResult integrationResult(const IntegrationStatus& entry, const IntegrationSeen& seen,
                                    std::int64_t durationMs) {
  IntegrationResult r{entry.Name, "ok", "", durationMs};
  const auto shown = [](const std::string& text) { return shortenedFailure(text); };
  if (entry.ConfigStatus == 0) {
    r.result = "skipped";
    r.reason = "not configured";
    return r;
  }
  if (entry.ConfigStatus != 1) {
    r.result = "failed";
    r.reason = "config file cannot be read";
    return r;
  }
  if (entry.Status != 1) {
    // Set up but its quick test failed: nothing of it is collected, so it is failing.
    r.result = "failed";
    r.reason = "quick test failed";
    if (!seen.quickTestReason.empty()) {
      r.reason += ": " + shown(seen.quickTestReason);
    } else if (!seen.failures.empty()) {
      r.reason += ": " + shown(seen.failures.front());
    }
    return r;
  }
  // The baseline message is expected after setup and after a restart; any other entry is a fault.
  const auto fault = std::ranges::find_if_not(seen.failures, isSkipSequenceMessage);
  if (fault != seen.failures.end()) {
    r.result = "failed";
    r.reason = shown(*fault);
  } else if (!seen.failures.empty()) {
    r.result = "warming up";
    r.reason = shown(seen.failures.front());
  } else if (seen.recordSkipped && seen.firstPass) {
    r.result = "warming up";
    r.reason = "first pass since start: no baseline yet";
  } else if (seen.recordSkipped) {
    r.result = "failed";
    r.reason = "collected nothing: its record was sent marked skip";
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
  // Collects fields 3 to 22, so index i holds field i + 3. Nothing after field 22 is read.
  while (fields.size() < 20) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // When no delimiter is left, the search gives npos, and min turns that into the end of the
    // text.
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  CpuTicks t;
  for (std::size_t i = 11; i <= 14; ++i) {  // fields 14-17
    const auto v = parseU64(fields[i]);
    // One unreadable field voids the whole result, so a partial sum is never returned.
    if (!v) return std::nullopt;
    t.total += *v;
  }
  const auto start = parseU64(fields[19]);  // field 22
  if (!start) return std::nullopt;
  t.starttime = *start;
  return t;
}

std::optional<std::int64_t> parseRssKib(std::string_view procStatus) {
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this pattern.
  const auto at = procStatus.find("\nVmRSS:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = procStatus.substr(at + 7);
  line = line.substr(0, line.find('\n'));
  // Skips the padding: a line holding "VmRSS:", a tab, blanks and "5120 kB" gives 5120.
  const auto begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  line.remove_prefix(begin);
  const auto unit = line.find(' ');
  // The number is taken as KiB without conversion, so any other unit, or text after it, is
  // refused.
  if (unit == std::string_view::npos || line.substr(unit + 1) != "kB") return std::nullopt;
  const auto v = parseI64(line.substr(0, unit));
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace corvanel
