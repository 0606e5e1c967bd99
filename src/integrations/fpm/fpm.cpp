// The process manager: the pool's JSON status page fetched with one GET per pass; the storage
// file keeps the accepted-connections counter and the time of the previous pass.
#include "integrations/fpm/fpm.h"

#include <limits>

#include "base/console.h"
#include "base/functions.h"
#include "base/http.h"
#include "base/numbers.h"
#include "base/redact.h"
#include "base/send_data_log.h"
#include "integrations/counter_baseline.h"
#include "integrations/fpm/status_page.h"
#include "integrations/kit.h"

namespace corvanel {
namespace {

const FieldValues kInitialStorage{"0", "0"};
const CounterBaseline kBaseline{.name = "fpm",
                                .typeId = kTypeIdFpm,
                                .storage = kFpmStorageFile,
                                .writeFailurePrefix = "Unable to update fpm storage: "};

// A page that answered 200 but is some other page: a wrong location, the page without ?json.
std::string notStatusPageText(const HttpResponse& r) {
  return "answered 200, but the page is not a JSON status page: " + httpBodySummary(r);
}

// A double truncated toward zero, kept inside the 64-bit range (NaN gives 0).
std::int64_t truncated(double v) {
  if (!(v > -9.2e18 && v < 9.2e18)) {
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return 0;
  }
  return static_cast<std::int64_t>(v);
}

// The pool's figures and the four per-process averages (each term divided before it is added,
// so the sums stay in range), with no rate yet.
Fpm fromPage(const FpmStructurePure& page) {
  Fpm f;
  f.Pool = page.Pool;
  f.ProcessManager = page.ProcessManager;
  f.StartTime = page.StartTime;
  f.StartSince = page.StartSince;
  f.AcceptedConn = page.AcceptedConn;
  f.ListenQueue = page.ListenQueue;
  f.MaxListenQueue = page.MaxListenQueue;
  f.ListenQueueLen = page.ListenQueueLen;
  f.IdleProcesses = page.IdleProcesses;
  f.ActiveProcesses = page.ActiveProcesses;
  f.TotalProcesses = page.TotalProcesses;
  f.MaxActiveProcesses = page.MaxActiveProcesses;
  f.MaxChildrenReached = page.MaxChildrenReached;
  f.SlowRequests = page.SlowRequests;
  if (page.Processes.empty()) return f;
  const auto n = static_cast<double>(page.Processes.size());
  double requests = 0, duration = 0, cpu = 0, memory = 0;
  for (const FpmProcessStructurePure& p : page.Processes) {
    requests += static_cast<double>(p.Requests) / n;
    duration += static_cast<double>(p.RequestDuration) / n;
    cpu += p.LastRequestCpu / n;
    memory += static_cast<double>(p.LastRequestMemory) / n;
  }
  f.AverageRequestsPerProcess = truncated(requests);
  f.AverageRequestDurationPerProcess = truncated(duration);
  f.AverageLastRequestCpuPerProcess = cpu;
  f.AverageLastRequestMemoryPerProcess = memory;
  return f;
}

}  // namespace

Result<FpmConfig> parseFpmConfigFile() {
  auto values = readIntegrationConfig(kFpmConfigFile);
  if (!values) return std::unexpected(values.error());
  return FpmConfig{values->at(0)};
}

FieldValues fpmConfigValues(const FpmConfig& c) { return {c.Uri}; }

Status updateFpmConfigFile(const FpmConfig& c) {
  return writeIntegrationConfig(kFpmConfigFile, fpmConfigValues(c));
}

Result<FpmStorage> parseFpmStorageFile() {
  StorageRead read =
      readIntegrationStorage(kFpmStorageFile, kInitialStorage, MissingStorage::Proceed);
  if (read.error) return std::unexpected(*read.error);
  FieldValues& v = read.values;
  v.resize(2);
  return FpmStorage{v[0], v[1]};
}

std::string fpmStatusUri(std::string_view answer) {
  return std::string(answer.substr(0, answer.find('?'))) + std::string(kFpmStatusQuery);
}

TestOutcome testFpmConnection(const CollectionContext& ctx, const FpmConfig& config, bool full) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  verboseLine("test status:");
  verboseLine(r.status);
  verboseLine("test body:");
  // A transport failure's text names the URL; its password is already masked, this is a second
  // guard for anything else that echoes it.
  verboseLine(redactUrlCredentials(r.body));
  // The cause follows the message, for the operator reading setup's line, status or check.
  if (!fetched(r))
    return {false, "could not fetch fpm status " + r.status + ": " + httpFailureCause(r)};
  if (!full) return {true, "connection established"};
  const auto page = parseFpmStatusPage(r.body);
  if (page) {
    verboseLine("parsed:");
    verboseLine(renderFpmStatusPage(*page));
  }
  if (page && page->StartTime > 0 && page->StartSince > 0) return {true, "connection established"};
  return {false, "fpm status structure test failed: " +
                     (page ? std::string("the page gives no start time") : notStatusPageText(r))};
}

std::pair<Fpm, std::optional<Error>> parseFpmStubStats(const CollectionContext& ctx,
                                                       std::string_view body,
                                                       const std::string& /*uri*/) {
  const auto page = parseFpmStatusPage(body);
  if (!page) return {skippedRecord<Fpm>(), Error{"unable to parse Fpm status"}};
  const auto stored = parseFpmStorageFile();
  if (!stored) return {skippedRecord<Fpm>(), Error{"unable to parse Fpm storage file"}};
  const std::int64_t now = ctx.unixNow();
  Fpm f = fromPage(*page);

  const FieldValues row{std::to_string(page->AcceptedConn), std::to_string(now)};
  if (stored->LastAcceptedConn.empty() || stored->LastAcceptedConnTimestamp.empty() ||
      stored->LastAcceptedConnTimestamp == "0") {
    // Not reported when it fails: the next pass meets the same baseline and tries again.
    (void)writeIntegrationStorage(kFpmStorageFile, row);
    reportFailure(skipSequenceMessage("fpm"), kTypeIdFpm);
    return {skippedRecord<Fpm>(), std::nullopt};
  }

  const IntConversion accepted = stringToInt(
      stored->LastAcceptedConn, "Unable to convert fpm LastAcceptedConn to int", kTypeIdFpm);
  const auto storedTime = parseI64(stored->LastAcceptedConnTimestamp);
  if (!storedTime) {
    reportFailure(
        "Unable to convert fpm LastAcceptedConnTimestamp to int: " + storedTime.error().message,
        kTypeIdFpm);
  }
  if (!accepted.ok || !storedTime) {
    (void)writeIntegrationStorage(kFpmStorageFile, row);
    return {skippedRecord<Fpm>(), std::nullopt};
  }

  // Stores the new baseline; no rate for a failed write or an interval that is not positive.
  const auto seconds = advanceCounterBaseline(kBaseline, row, *storedTime, now);
  if (!seconds) return {skippedRecord<Fpm>(), std::nullopt};
  // A restart lowers the counter; a stored time of 0 (written as "00") has no interval.
  if (page->AcceptedConn < accepted.value || *storedTime == 0)
    return {skippedRecord<Fpm>(), std::nullopt};

  // Exact even when the two are far apart: current >= stored, so the difference fits unsigned.
  const auto diff =
      static_cast<std::uint64_t>(page->AcceptedConn) - static_cast<std::uint64_t>(accepted.value);
  f.AcceptedConnPerSecond = truncated(counterRate(0, static_cast<double>(diff), *seconds));
  f.Skip = false;
  return {f, std::nullopt};
}

Fpm getFpmStatistics(const CollectionContext& ctx, const FpmConfig& config) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  if (!fetched(r)) return skippedRecord<Fpm>();
  auto [record, error] = parseFpmStubStats(ctx, r.body, config.Uri);
  // An unusable storage file is not reported: the next pass goes on. A page that is not the
  // pool's status page is, or the integration would look fine while collecting nothing.
  if (error && !parseFpmStatusPage(r.body)) reportFailure(notStatusPageText(r), kTypeIdFpm);
  return record;
}

}  // namespace corvanel
