// Nginx setup: the URL is kept exactly as typed (trimmed); the full test must find a stub status
// page there before anything is written.
#include "integrations/nginx/integration.h"

#include "integrations/integration_setup.h"
#include "integrations/nginx/nginx.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateNginx(const CollectionContext&) {
  SetupDialogue d;
  d.prompts = {"enter nginx status page uri (e.g. http://127.0.0.1:80/status): "};
  d.toConfig = [](const std::vector<std::string>& answers) { return FieldValues{answers.at(0)}; };
  d.config = kNginxConfigFile;
  d.checking = statusPageCheck;
  d.test = [](const FieldValues& config) { return testNginxConnection(config.at(0), true); };
  d.storage = kNginxStorageFile;
  d.initialStorage = {"0", "0", "0", "0"};
  return runSetupDialogue(d);
}

namespace {
TestOutcome nginxQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testNginxConnection(configValue(config, "Uri"), false);
}
void collectNginx(const CollectionContext& ctx, const IntegrationConfig& config, Data& data) {
  data.Nginx = getNginxStatistics(ctx, configValue(config, "Uri"));
}
}  // namespace

constexpr IntegrationRow kNginxIntegration{.statusName = "Nginx",
                                           .menuNumber = 2,
                                           .menuLabel = "Nginx",
                                           .shortName = "nginx",
                                           .configFile = nginxIntegrationConfigFile,
                                           .presence = Presence::SoftwareListed,
                                           .names = {"nginx"},
                                           .configured = Configured::UriNotEmpty,
                                           .quickTest = nginxQuickTest,
                                           .collect = collectNginx,
                                           .setup = integrateNginx,
                                           .serverHint = kNginxServerHint};

}  // namespace corvanel
