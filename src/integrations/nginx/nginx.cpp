// Nginx: the stub status page fetched with one GET per pass; the storage file keeps the raw
// counters and the time of the previous pass.
#include "integrations/nginx/nginx.h"

#include <limits>

#include "base/console.h"
#include "base/functions.h"
#include "base/http.h"
#include "base/numbers.h"
#include "base/redact.h"
#include "base/send_data_log.h"
#include "integrations/counter_baseline.h"
#include "integrations/kit.h"
#include "integrations/nginx/stub_status.h"

namespace corvanel {
namespace {

const FieldValues kInitialStorage{"0", "0", "0", "0"};
constexpr std::string_view kConvertMessage = "Unable to convert nginx storage param to int";
const CounterBaseline kBaseline{.name = "nginx",
                                .typeId = kTypeIdNginx,
                                .storage = kNginxStorageFile,
                                .diffErrorOnZeroTime = true};

std::string renderParsed(const StubStatus& s) {
  const FieldList connections{
      {"Active", std::to_string(s.Active)},   {"Accepted", std::to_string(s.Accepted)},
      {"Handled", std::to_string(s.Handled)}, {"Reading", std::to_string(s.Reading)},
      {"Writing", std::to_string(s.Writing)}, {"Waiting", std::to_string(s.Waiting)}};
  return renderFields({{"Connections", renderFields(connections)},
                       {"Requests", std::to_string(s.Requests)},
                       {"Skip", "false"}});
}

// (current - stored) / seconds truncated, 0 when the counter did not grow (a restart lowers it).
std::int64_t perSecond(std::int64_t stored, std::int64_t current, double seconds) {
  if (current <= stored) return 0;
  // Exact even when the two are far apart: current > stored, so the difference fits unsigned.
  const auto diff = static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(stored);
  const double rate = counterRate(0, static_cast<double>(diff), seconds);
  if (rate >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rate);
}

// A page that answered 200 but is some other page: a wrong location, a default site.
std::string notStubStatusText(const HttpResponse& r) {
  return "answered 200, but the page is not a stub status page: " + httpBodySummary(r);
}

}  // namespace

Result<NginxConfig> parseNginxConfigFile() {
  auto values = readIntegrationConfig(kNginxConfigFile);
  if (!values) return std::unexpected(values.error());
  return NginxConfig{values->at(0)};
}

FieldValues nginxConfigValues(const NginxConfig& c) { return {c.Uri}; }

Status updateNginxConfigFile(const NginxConfig& c) {
  return writeIntegrationConfig(kNginxConfigFile, nginxConfigValues(c));
}

Result<NginxStorage> parseNginxStorageFile() {
  StorageRead read =
      readIntegrationStorage(kNginxStorageFile, kInitialStorage, MissingStorage::ReportMissing);
  if (read.error) return std::unexpected(*read.error);
  FieldValues& v = read.values;
  v.resize(4);
  return NginxStorage{v[0], v[1], v[2], v[3]};
}

TestOutcome testNginxConnection(const CollectionContext& ctx, const NginxConfig& config,
                                bool full) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  verboseLine("test status:");
  verboseLine(r.status);
  verboseLine("test body:");
  // A transport failure's text names the URL; its password is already masked, this is a second
  // guard for anything else that echoes it.
  verboseLine(redactUrlCredentials(r.body));
  // The cause follows the message, for the operator reading setup's line, status or check.
  if (!fetched(r)) {
    return {false, "could not fetch nginx status " + r.status + ": " + httpFailureCause(r)};
  }
  if (!full) return {true, "connection established"};
  const auto page = scanStubStatus(r.body);
  if (page) {
    verboseLine("parsed:");
    verboseLine(renderParsed(*page));
  }
  if (page && page->Active >= 0 && page->Accepted >= 0) return {true, "connection established"};
  return {false, "nginx status structure test failed: " +
                     (page ? std::string("negative active or accepted connections")
                           : notStubStatusText(r))};
}

std::pair<Nginx, std::optional<Error>> parseStubStats(const CollectionContext& ctx,
                                                      std::string_view body) {
  const std::int64_t now = ctx.unixNow();
  auto stored = parseNginxStorageFile();
  if (!stored) return {skippedRecord<Nginx>(), Error{"unable to parse nginx storage file"}};
  const auto page = scanStubStatus(body);
  if (!page)
    return {skippedRecord<Nginx>(), Error{"failed to scan nginx status: " + page.error().message}};

  const FieldValues row{std::to_string(now), std::to_string(page->Accepted),
                        std::to_string(page->Handled), std::to_string(page->Requests)};
  if (stored->LastUpdateTimestamp.empty() || stored->Accepted.empty() || stored->Handled.empty() ||
      stored->Requests.empty() || stored->LastUpdateTimestamp == "0") {
    // Not reported when it fails: the next pass meets the same baseline and tries again.
    (void)writeIntegrationStorage(kNginxStorageFile, row);
    reportFailure(skipSequenceMessage("nginx"), kTypeIdNginx);
    return {skippedRecord<Nginx>(), std::nullopt};
  }

  const IntConversion accepted = stringToInt(stored->Accepted, kConvertMessage, kTypeIdNginx);
  const IntConversion handled = stringToInt(stored->Handled, kConvertMessage, kTypeIdNginx);
  const IntConversion requests = stringToInt(stored->Requests, kConvertMessage, kTypeIdNginx);
  const auto storedTime = parseI64(stored->LastUpdateTimestamp);
  if (!storedTime) {
    reportFailure(std::string(kConvertMessage) + ": " + storedTime.error().message, kTypeIdNginx);
  }
  if (!accepted.ok || !handled.ok || !requests.ok || !storedTime) {
    (void)writeIntegrationStorage(kNginxStorageFile, row);
    reportFailure("nginx conversion error", kTypeIdNginx);
    return {skippedRecord<Nginx>(), std::nullopt};
  }

  // Stores the new baseline; no rates for a failed write, a stored time of 0 (written as "00")
  // or an interval that is not positive (two passes in one second, a clock set back).
  const auto seconds = advanceCounterBaseline(kBaseline, row, *storedTime, now);
  if (!seconds) return {skippedRecord<Nginx>(), std::nullopt};

  Nginx n;
  n.Connections.Active = page->Active;
  n.Connections.Reading = page->Reading;
  n.Connections.Writing = page->Writing;
  n.Connections.Waiting = page->Waiting;
  n.Connections.Accepted = perSecond(accepted.value, page->Accepted, *seconds);
  n.Connections.Handled = perSecond(handled.value, page->Handled, *seconds);
  n.Requests = perSecond(requests.value, page->Requests, *seconds);
  n.Skip = false;
  return {n, std::nullopt};
}

Nginx getNginxStatistics(const CollectionContext& ctx, const NginxConfig& config) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  if (!fetched(r)) return skippedRecord<Nginx>();
  auto [record, error] = parseStubStats(ctx, r.body);
  // An unusable storage file is not reported: it is recreated and the next pass goes on. A page
  // that is not a stub status page is, or the integration would look fine while collecting
  // nothing.
  if (error && !scanStubStatus(r.body)) reportFailure(notStubStatusText(r), kTypeIdNginx);
  return record;
}

}  // namespace corvanel
