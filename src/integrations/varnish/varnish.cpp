// Varnish: one `varnishstat -1` per pass (under the runner's deadline), its counters against
// the baseline in the storage file, and the pidof/ps probe of varnishd.
#include "integrations/varnish/varnish.h"

#include <algorithm>

#include "base/console.h"
#include "base/functions.h"
#include "base/kv_file.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "base/unicode.h"
#include "integrations/counter_baseline.h"
#include "integrations/kit.h"
#include "integrations/process_usage.h"

namespace corvanel {
namespace {

constexpr std::string_view kStatsFailed = "could not get varnish stats using varnishstat command";
constexpr std::string_view kNotDetected = "varnishstat not detected on this server";
// This text and the next are prefixes that stringToInt completes with the cause, as in `Unable to
// convert varnish storage param to int: parsing "x1": invalid syntax`.
constexpr std::string_view kStorageConvert = "Unable to convert varnish storage param to int";
constexpr std::string_view kValueConvert = "Unable to convert varnish param to int";
constexpr std::string_view kUsageFailed = "failed to get varnish cpu and memory: ";
// These three are positions in Varnish::kFields, so they have to change together with the order of
// that table. Otherwise the hit rate would be computed from, or written over, other counters.
constexpr std::size_t kHit = 4;   // MainCacheHit in Varnish::kFields
constexpr std::size_t kMiss = 5;  // MainCacheMiss
constexpr std::size_t kHitRate = 9;

// The time comes first and the counters follow, the order of kVarnishStorageKeys.
// parseVarnishStorageFile undoes the same shift by one.
FieldValues storageRow(const VarnishStorage& s) {
  FieldValues row{s.LastUpdateTimestamp};
  row.insert(row.end(), s.Fields.begin(), s.Fields.end());
  return row;
}

// Returns kCount for a name the record does not carry, so a caller has to test for that before
// using the result as an index.
std::size_t storageIndex(std::string_view fieldName) {
  for (std::size_t i = 0; i < Varnish::kCount; ++i) {
    if (Varnish::kFields[i].name == fieldName) return i;
  }
  return Varnish::kCount;
}

// The raw output as a list of byte values, "[77 71 84]", as the verbose dump shows it.
std::string byteList(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // The cast keeps bytes above 127 positive: 0xC3 is shown as 195, not as -61 where char is
    // signed.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

bool isAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line's words after collapsing blanks and deleting commas.
std::vector<std::string_view> words(std::string_view line, std::string& buffer) {
  // The returned views point into buffer, so it has to outlive them, and the next call with the
  // same buffer invalidates them.
  buffer.clear();
  for (const char c : line) {
    // Commas go before the split, so "1,234" becomes the single word "1234" and a lone "," leaves
    // no word.
    if (c != ',') buffer.push_back(c);
  }
  std::vector<std::string_view> out;
  const std::string_view text = trimSpace(buffer);
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isAsciiBlank(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !isAsciiBlank(text[end])) ++end;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// (current - stored) per second as two decimals, "0" when the counter did not grow (a restart
// lowers it). rate receives the number.
std::string rateText(std::int64_t stored, std::int64_t current, double seconds, double& rate) {
  // Set before the early return, so that a counter that did not grow hands 0 to the hit rate.
  rate = 0;
  if (current <= stored) return "0";
  // Exact even when the two are far apart: current > stored, so the difference fits unsigned.
  const auto diff = static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(stored);
  // The subtraction is already done, hence the 0 as the earlier value. From 1000 to 1600 in 60
  // seconds the rate is 10, written "10.00".
  rate = counterRate(0, static_cast<double>(diff), seconds);
  return formatTwoDecimals(rate);
}

}  // namespace

// Key i + 1 belongs to Fields[i], after the time at index 0. The lambda reads kFields, which
// another source file defines, so that table has to stay constant-initialized to be filled before
// this runs.
const std::array<std::string_view, Varnish::kCount + 1> kVarnishStorageKeys = [] {
  std::array<std::string_view, Varnish::kCount + 1> keys{"last_update_timestamp"};
  for (std::size_t i = 0; i < Varnish::kCount; ++i) keys[i + 1] = Varnish::kFields[i].storageKey;
  return keys;
}();

Result<VarnishConfig> parseVarnishConfigFile() {
  auto enabled = readEnabledConfig(varnishIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return VarnishConfig{std::move(*enabled)};
}

FieldValues varnishConfigValues(const VarnishConfig& c) { return {c.Enabled}; }

Status updateVarnishConfigFile(const VarnishConfig& c) {
  return writeIntegrationConfig(kVarnishConfigFile, varnishConfigValues(c));
}

VarnishStorage initialVarnishStorage() {
  VarnishStorage s;
  // With "0" the counters of a fresh file convert, so the empty time is the one value that fails
  // on the first pass.
  s.Fields.fill("0");
  return s;
}

Result<VarnishStorage> parseVarnishStorageFile() {
  StorageRead read = readIntegrationStorage(
      kVarnishStorageFile, storageRow(initialVarnishStorage()), MissingStorage::ReportMissing);
  if (read.error) return std::unexpected(*read.error);
  // Ensures exactly one time and kCount counters, so that values[0] exists and the copy below
  // fills s.Fields without running past it.
  read.values.resize(Varnish::kCount + 1);
  VarnishStorage s;
  s.LastUpdateTimestamp = read.values[0];
  std::copy(read.values.begin() + 1, read.values.end(), s.Fields.begin());
  return s;
}

Status updateVarnishStorageFile(const VarnishStorage& storage) {
  return writeIntegrationStorage(kVarnishStorageFile, storageRow(storage));
}

std::string getVarnishStatCli(const CollectionContext& ctx) {
  return ctx.commandFound("varnishstat") ? "varnishstat" : "";
}

std::vector<std::pair<std::string, std::string>> parseVarnishCounterLines(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string buffer;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a line end still counts; start then moves past the end of output and the
    // loop stops.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    // "\r\n" is a line end; the "\r" would also go as a blank.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto w = words(line, buffer);
    if (w.size() >= 2) {
      std::string name(w[0]);
      // keyToFieldName starts a new word at "_", so the dots have to become "_" first:
      // SMA.s0.c_req turns into SMA_s0_c_req and then SmaS0CReq.
      std::ranges::replace(name, '.', '_');
      // Both texts are copied because the words are views into buffer, which the next line
      // overwrites.
      out.emplace_back(keyToFieldName(name), std::string(w[1]));
    }
    start = end + 1;
  }
  return out;
}

TestOutcome testVarnishConnection(const CollectionContext& ctx, const VarnishConfig& /*config*/,
                                  bool full) {
  const std::string cli = getVarnishStatCli(ctx);
  if (cli.empty()) {
    // The precise reason goes to the console, while the outcome carries the same message as a
    // failed run.
    fmtPrintlnWithTime(kNotDetected);
    return {false, std::string(kStatsFailed)};
  }
  auto out = ctx.run(cli, {"-1"});
  if (isVerbose()) {
    verboseLine("content:");
    // Dumped before the failure check, so a failed run shows as "[]".
    verboseLine(byteList(out.value_or("")));
  }
  if (!out) return {false, std::string(kStatsFailed)};
  if (!full) return {true, "varnish test successful"};
  for (const auto& [name, value] : parseVarnishCounterLines(*out)) {
    verboseLine("key:");
    verboseLine(name);
    if (name == "MainSessConn") return {true, "varnish test successful"};
  }
  return {false, std::string(kStatsFailed)};
}

Varnish processVarnishStats(VarnishStorage stored, std::string_view output, std::int64_t now) {
  // Starting from a copy keeps the stored value of a counter that is absent from this output.
  VarnishStorage next = stored;
  bool conversionFailed = false;
  const IntConversion storedTime =
      stringToInt(stored.LastUpdateTimestamp, kStorageConvert, kTypeIdVarnish);
  if (!storedTime.ok) conversionFailed = true;
  // This may be zero or negative here. The clock is checked only after the new baseline is
  // written, and rates computed over such an interval are dropped with the record.
  const double seconds = static_cast<double>(now - storedTime.value);

  Varnish v;
  double hit = 0, miss = 0;
  for (const auto& [name, value] : parseVarnishCounterLines(output)) {
    const std::size_t i = storageIndex(name);
    if (i == Varnish::kCount) continue;
    // The raw text enters the new baseline before it is converted, so the file follows varnishstat
    // even on a pass that ends up skipped.
    const std::string old = std::exchange(next.Fields[i], value);
    const IntConversion before = stringToInt(old, kStorageConvert, kTypeIdVarnish);
    const IntConversion after = stringToInt(value, kValueConvert, kTypeIdVarnish);
    if (!before.ok || !after.ok) conversionFailed = true;
    // The loop goes on after a failure because the remaining counters still have to reach the new
    // baseline and have their own conversion errors reported.
    if (conversionFailed) continue;
    double rate = 0;
    v.Fields[i] = rateText(before.value, after.value, seconds, rate);
    // The unrounded rates are kept for the hit rate, which would otherwise be computed from texts
    // already cut to two decimals.
    if (i == kHit) hit = rate;
    if (i == kMiss) miss = rate;
  }

  // The baseline is written ahead of the checks below. If a skip came first, an unusable time
  // would stay in the file and every later pass would fail on it too.
  next.LastUpdateTimestamp = std::to_string(now);
  if (Status written = updateVarnishStorageFile(next); !written) {
    reportFailure("Unable to update varnish storage file: " + written.error().message,
                  kTypeIdVarnish);
    return skippedRecord<Varnish>();
  }
  if (conversionFailed) {
    reportFailure("varnish conversion error", kTypeIdVarnish);
    return skippedRecord<Varnish>();
  }
  // A stored zero, such as "00", does convert, but the interval would then start in 1970 and
  // flatten the rates to almost nothing.
  if (storedTime.value == 0) {
    reportFailure("varnish diff error", kTypeIdVarnish);
    return skippedRecord<Varnish>();
  }
  // Two passes in one second or a clock set back: no meaningful rate; the baseline just stored
  // serves the next pass.
  if (now <= storedTime.value) {
    reportFailure(skipSequenceMessage("varnish"), kTypeIdVarnish);
    return skippedRecord<Varnish>();
  }

  // Rates of 10 and 3.33 give 10 / 13.33, so "0.75". Without hits or misses in the interval there
  // is nothing to divide by, and "1" stands for no missed request.
  v.Fields[kHitRate] = hit + miss > 0 ? formatTwoDecimals(hit / (hit + miss)) : "1";
  // These stay in the record when the process probe in getVarnishStatistics fails.
  v.Cpu = "0";
  v.Memory = "0";
  v.Skip = false;
  return v;
}

Varnish getVarnishStatistics(const CollectionContext& ctx, const VarnishConfig& /*config*/) {
  // Read once, before varnishstat runs: the same value ends this interval and, through the storage
  // file, begins the next.
  const std::int64_t now = ctx.unixNow();
  auto stored = parseVarnishStorageFile();
  if (!stored) {
    fmtPrintlnWithTimeVerbose("unable to parse varnish storage file");
    return skippedRecord<Varnish>();
  }
  if (getVarnishStatCli(ctx).empty()) {
    fmtPrintlnWithTimeVerbose(kNotDetected);
    return skippedRecord<Varnish>();
  }
  auto out = ctx.run("varnishstat", {"-1"});
  // The storage file is untouched on this path, so the next good pass measures its rates over the
  // longer interval since the last stored one.
  if (!out) {
    fmtPrintlnWithTimeVerbose(kStatsFailed);
    return skippedRecord<Varnish>();
  }
  Varnish v = processVarnishStats(std::move(*stored), *out, now);
  if (v.Skip) return v;

  // From here on a failure costs only CPU and memory: it is reported, and the record goes out with
  // its counters and "0" for both.
  if (!allOnSearchPath(ctx, {"pidof", "ps", "awk"})) {
    reportFailure(std::string(kUsageFailed) + "command 'pidof', 'ps' or 'awk' does not exist",
                  kTypeIdVarnish);
    return v;
  }
  auto pids = pidofOutput(ctx, "varnishd");
  if (!pids) {
    reportFailure(std::string(kUsageFailed) + "command 'pidof varnishd' failed", kTypeIdVarnish);
    return v;
  }
  auto usage = sumProcessUsage(ctx, splitPids(*pids));
  if (!usage) {
    reportFailure(std::string(kUsageFailed) + "command 'ps' failed", kTypeIdVarnish);
    return v;
  }
  v.Cpu = formatShortestPlain(usage->cpu);
  v.Memory = formatShortestPlain(usage->memoryMib);
  return v;
}

}  // namespace corvanel
