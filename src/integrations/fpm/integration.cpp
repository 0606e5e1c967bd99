// Process manager setup: whatever query the typed URL has is replaced by "?json&full", the
// form of the page the collector reads; the full test must read it before anything is written.
#include "integrations/fpm/integration.h"

#include "integrations/fpm/fpm.h"
#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateFpm(const CollectionContext& ctx) {
  SetupDialogue<FpmConfig> d;
  d.prompts = {"enter fpm status page uri (e.g. http://127.0.0.1:8000/status): "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return FpmConfig{fpmStatusUri(answers.at(0))};
  };
  d.config = kFpmConfigFile;
  d.values = fpmConfigValues;
  d.write = updateFpmConfigFile;
  d.checking = uriPageCheck<FpmConfig>;
  d.test = [&ctx](const FpmConfig& config) { return testFpmConnection(ctx, config, true); };
  d.storage = kFpmStorageFile;
  d.initialStorage = {"0", "0"};
  return runSetupDialogue(d);
}

namespace {

TestOutcome fpmQuickTest(const CollectionContext& ctx, const FpmConfig& config) {
  return testFpmConnection(ctx, config, false);
}

constexpr IntegrationParts<FpmConfig, Fpm> kParts{.read = parseFpmConfigFile,
                                                  .configured = uriSet<FpmConfig>,
                                                  .quickTest = fpmQuickTest,
                                                  .collect = getFpmStatistics};

}  // namespace

constexpr IntegrationRow kFpmIntegration{.statusName = "Fpm",
                                         .menuNumber = 5,
                                         .menuLabel = "Php-fpm",
                                         .shortName = "php-fpm",
                                         .configFile = kFpmConfigFile,
                                         .presence = Presence::SoftwareListed,
                                         .names = {"php-fpm"},
                                         .unit = bindUnit<kParts>(),
                                         .setup = integrateFpm,
                                         .serverHint = kFpmServerHint};

}  // namespace corvanel
