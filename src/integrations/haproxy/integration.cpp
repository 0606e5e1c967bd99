// HAProxy setup: whatever query the typed URL has is replaced by the CSV one; the page only has
// to answer "200 OK" there before anything is written.
#include "integrations/haproxy/integration.h"

#include "integrations/haproxy/haproxy.h"
#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateHaproxy(const CollectionContext& ctx) {
  SetupDialogue<HaproxyConfig> d;
  d.prompts = {"enter haproxy stats page uri (e.g. http://127.0.0.1:8404): "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return HaproxyConfig{haproxyStatsUri(answers.at(0))};
  };
  d.config = kHaproxyConfigFile;
  d.values = haproxyConfigValues;
  d.write = updateHaproxyConfigFile;
  d.checking = uriPageCheck<HaproxyConfig>;
  d.test = [&ctx](const HaproxyConfig& config) { return testHaproxyConnection(ctx, config, true); };
  d.storage = kHaproxyStorageFile;
  d.initialStorage = {"0"};
  return runSetupDialogue(d);
}

namespace {

TestOutcome haproxyQuickTest(const CollectionContext& ctx, const HaproxyConfig& config) {
  return testHaproxyConnection(ctx, config, false);
}

Haproxy collectHaproxy(const CollectionContext& ctx, const HaproxyConfig& config) {
  auto [proxies, skip] = getHaproxyStatistics(ctx, config);
  Haproxy h;
  h.Proxies = std::move(proxies);
  h.Skip = skip;
  return h;
}

constexpr IntegrationParts<HaproxyConfig, Haproxy> kParts{.read = parseHaproxyConfigFile,
                                                          .configured = uriSet<HaproxyConfig>,
                                                          .quickTest = haproxyQuickTest,
                                                          .collect = collectHaproxy};

}  // namespace

constexpr IntegrationRow kHaproxyIntegration{.statusName = "HAProxy",
                                             .menuNumber = 11,
                                             .menuLabel = "HAProxy",
                                             .shortName = "haproxy",
                                             .configFile = kHaproxyConfigFile,
                                             .presence = Presence::SoftwareListed,
                                             .names = {"haproxy"},
                                             .unit = bindUnit<kParts>(),
                                             .setup = integrateHaproxy,
                                             .serverHint = kHaproxyServerHint};

}  // namespace corvanel
