// Apache setup: the URL's query is replaced by "?auto" (the machine-readable form of the page);
// the full test must find that page before anything is written.
#include "integrations/apache/integration.h"

#include "integrations/apache/apache.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateApache(const CollectionContext&) {
  SetupDialogue d;
  d.prompts = {"enter apache status page uri (e.g. http://127.0.0.1:8000/status): "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return FieldValues{apacheStatusUri(answers.at(0))};
  };
  d.config = kApacheConfigFile;
  d.checking = statusPageCheck;
  d.test = [](const FieldValues& config) { return testApacheConnection(config.at(0), true); };
  return runSetupDialogue(d);
}

namespace {
TestOutcome apacheQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testApacheConnection(configValue(config, "Uri"), false);
}
void collectApache(const CollectionContext&, const IntegrationConfig& config, Data& data) {
  data.Apache = getApacheStatistics(configValue(config, "Uri"));
}
}  // namespace

constexpr IntegrationRow kApacheIntegration{.statusName = "Apache",
                                            .menuNumber = 3,
                                            .menuLabel = "Apache",
                                            .shortName = "apache",
                                            .configFile = apacheIntegrationConfigFile,
                                            .presence = Presence::SoftwareListed,
                                            .names = {"apache2"},
                                            .configured = Configured::UriNotEmpty,
                                            .quickTest = apacheQuickTest,
                                            .collect = collectApache,
                                            .setup = integrateApache,
                                            .serverHint = kApacheServerHint};

}  // namespace corvanel
