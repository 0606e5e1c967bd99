// HAProxy setup: whatever query the typed URL has is replaced by the CSV one; the page only has
// to answer "200 OK" there before anything is written.
#include "integrations/haproxy/integration.h"

#include "integrations/haproxy/haproxy.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateHaproxy(const CollectionContext&) {
  SetupDialogue d;
  d.prompts = {"enter haproxy stats page uri (e.g. http://127.0.0.1:8404): "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return FieldValues{haproxyStatsUri(answers.at(0))};
  };
  d.config = kHaproxyConfigFile;
  d.checking = statusPageCheck;
  d.test = [](const FieldValues& config) { return testHaproxyConnection(config.at(0), true); };
  d.storage = kHaproxyStorageFile;
  d.initialStorage = {"0"};
  return runSetupDialogue(d);
}

namespace {
TestOutcome haproxyQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testHaproxyConnection(configValue(config, "Uri"), false);
}
void collectHaproxy(const CollectionContext&, const IntegrationConfig& config, Data& data) {
  auto [proxies, skip] = getHaproxyStatistics(configValue(config, "Uri"));
  data.HAProxy.Proxies = std::move(proxies);
  data.HAProxy.Skip = skip;
}
}  // namespace

constexpr IntegrationRow kHaproxyIntegration{.statusName = "HAProxy",
                                             .menuNumber = 11,
                                             .menuLabel = "HAProxy",
                                             .shortName = "haproxy",
                                             .configFile = haproxyIntegrationConfigFile,
                                             .presence = Presence::SoftwareListed,
                                             .names = {"haproxy"},
                                             .configured = Configured::UriNotEmpty,
                                             .quickTest = haproxyQuickTest,
                                             .collect = collectHaproxy,
                                             .setup = integrateHaproxy,
                                             .serverHint = kHaproxyServerHint};

}  // namespace corvanel
