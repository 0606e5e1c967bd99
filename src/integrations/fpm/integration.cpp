// Process manager setup: whatever query the typed URL has is replaced by "?json&full", the
// form of the page the collector reads; the full test must read it before anything is written.
#include "integrations/fpm/integration.h"

#include "integrations/fpm/fpm.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateFpm(const CollectionContext&) {
  SetupDialogue d;
  d.prompts = {"enter fpm status page uri (e.g. http://127.0.0.1:8000/status): "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return FieldValues{fpmStatusUri(answers.at(0))};
  };
  d.config = kFpmConfigFile;
  d.checking = statusPageCheck;
  d.test = [](const FieldValues& config) { return testFpmConnection(config.at(0), true); };
  d.storage = kFpmStorageFile;
  d.initialStorage = {"0", "0"};
  return runSetupDialogue(d);
}

namespace {
TestOutcome fpmQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testFpmConnection(configValue(config, "Uri"), false);
}
void collectFpm(const CollectionContext& ctx, const IntegrationConfig& config, Data& data) {
  data.Fpm = getFpmStatistics(ctx, configValue(config, "Uri"));
}
}  // namespace

constexpr IntegrationRow kFpmIntegration{.statusName = "Fpm",
                                         .menuNumber = 5,
                                         .menuLabel = "Php-fpm",
                                         .shortName = "php-fpm",
                                         .configFile = fpmIntegrationConfigFile,
                                         .presence = Presence::SoftwareListed,
                                         .names = {"php-fpm"},
                                         .configured = Configured::UriNotEmpty,
                                         .quickTest = fpmQuickTest,
                                         .collect = collectFpm,
                                         .setup = integrateFpm,
                                         .serverHint = kFpmServerHint};

}  // namespace corvanel
