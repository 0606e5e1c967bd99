// Apache setup: the URL's query is replaced by "?auto" (the machine-readable form of the page);
// the full test must find that page before anything is written.
#include "integrations/apache/integration.h"

#include "integrations/apache/apache.h"
#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateApache(const CollectionContext& ctx) {
  SetupDialogue<ApacheConfig> d;
  d.prompts = {"enter apache status page uri (e.g. http://127.0.0.1:8000/status): "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return ApacheConfig{apacheStatusUri(answers.at(0))};
  };
  d.config = kApacheConfigFile;
  d.values = apacheConfigValues;
  d.write = updateApacheConfigFile;
  d.checking = uriPageCheck<ApacheConfig>;
  d.test = [&ctx](const ApacheConfig& config) { return testApacheConnection(ctx, config, true); };
  return runSetupDialogue(d);
}

namespace {

TestOutcome apacheQuickTest(const CollectionContext& ctx, const ApacheConfig& config) {
  return testApacheConnection(ctx, config, false);
}

constexpr IntegrationParts<ApacheConfig, Apache> kParts{.read = parseApacheConfigFile,
                                                        .configured = uriSet<ApacheConfig>,
                                                        .quickTest = apacheQuickTest,
                                                        .collect = getApacheStatistics};

}  // namespace

constexpr IntegrationRow kApacheIntegration{.statusName = "Apache",
                                            .menuNumber = 3,
                                            .menuLabel = "Apache",
                                            .shortName = "apache",
                                            .configFile = kApacheConfigFile,
                                            .presence = Presence::SoftwareListed,
                                            .names = {"apache2"},
                                            .unit = bindUnit<kParts>(),
                                            .setup = integrateApache,
                                            .serverHint = kApacheServerHint};

}  // namespace corvanel
