// HAProxy: the statistics page fetched with one GET per pass and handed on row by row.
#include "integrations/haproxy/haproxy.h"

#include "base/console.h"
#include "base/http.h"
#include "integrations/haproxy/stats_csv.h"
#include "integrations/kit.h"

namespace corvanel {

std::string haproxyStatsUri(std::string_view answer) {
  return std::string(answer.substr(0, answer.find('?'))) + std::string(kHaproxyCsvQuery);
}

Result<HaproxyConfig> parseHaproxyConfigFile() {
  auto values = readIntegrationConfig(kHaproxyConfigFile);
  if (!values) return std::unexpected(values.error());
  return HaproxyConfig{values->at(0)};
}

FieldValues haproxyConfigValues(const HaproxyConfig& c) { return {c.Uri}; }

Status updateHaproxyConfigFile(const HaproxyConfig& c) {
  return writeIntegrationConfig(kHaproxyConfigFile, haproxyConfigValues(c));
}

TestOutcome testHaproxyConnection(const CollectionContext& ctx, const HaproxyConfig& config,
                                  bool /*full*/) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  // The body is not shown: the page is large, and a failure's text would repeat the URL.
  if (isVerbose()) printOut("test status:\n" + r.status + "\n");
  // The cause follows the message, for the operator reading setup's line, status or check.
  if (!fetched(r)) {
    return {false, "could not fetch haproxy status " + r.status + ": " + httpFailureCause(r)};
  }
  return {true, "connection established"};
}

std::pair<Haproxy, std::optional<Error>> parseHaproxyStats(std::string_view body) {
  auto proxies = parseHaproxyCsv(body);
  if (!proxies) {
    return {skippedRecord<Haproxy>(),
            Error{"unable to parse haproxy stats: " + proxies.error().message}};
  }
  Haproxy h;
  h.Proxies = std::move(*proxies);
  h.Skip = false;
  return {std::move(h), std::nullopt};
}

std::pair<decltype(Haproxy::Proxies), bool> getHaproxyStatistics(const CollectionContext& ctx,
                                                                 const HaproxyConfig& config) {
  const HttpResponse r = ctx.httpGet(config.Uri);
  if (!fetched(r)) return {std::nullopt, true};
  // Its error is not reported further: the page is simply unusable this pass.
  auto [record, error] = parseHaproxyStats(r.body);
  if (error) return {std::nullopt, true};
  return {std::move(record.Proxies), false};
}

}  // namespace corvanel
