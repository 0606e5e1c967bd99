// Nginx setup: the URL is kept exactly as typed (trimmed); the full test must find a stub status
// page there before anything is written.
#include "integrations/nginx/integration.h"

#include "integrations/integration_setup.h"
#include "integrations/nginx/nginx.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateNginx(const CollectionContext& ctx) {
  SetupDialogue<NginxConfig> d;
  d.prompts = {"enter nginx status page uri (e.g. http://127.0.0.1:80/status): "};
  d.toConfig = [](const std::vector<std::string>& answers) { return NginxConfig{answers.at(0)}; };
  d.config = kNginxConfigFile;
  d.values = nginxConfigValues;
  d.write = updateNginxConfigFile;
  d.checking = uriPageCheck<NginxConfig>;
  d.test = [&ctx](const NginxConfig& config) { return testNginxConnection(ctx, config, true); };
  d.storage = kNginxStorageFile;
  d.initialStorage = {"0", "0", "0", "0"};
  return runSetupDialogue(d);
}

namespace {

TestOutcome nginxQuickTest(const CollectionContext& ctx, const NginxConfig& config) {
  return testNginxConnection(ctx, config, false);
}

constexpr IntegrationParts<NginxConfig, Nginx> kParts{.read = parseNginxConfigFile,
                                                      .configured = uriSet<NginxConfig>,
                                                      .quickTest = nginxQuickTest,
                                                      .collect = getNginxStatistics};

}  // namespace

constexpr IntegrationRow kNginxIntegration{.statusName = "Nginx",
                                           .menuNumber = 2,
                                           .menuLabel = "Nginx",
                                           .shortName = "nginx",
                                           .configFile = kNginxConfigFile,
                                           .presence = Presence::SoftwareListed,
                                           .names = {"nginx"},
                                           .unit = bindUnit<kParts>(),
                                           .setup = integrateNginx,
                                           .serverHint = kNginxServerHint};

}  // namespace corvanel
