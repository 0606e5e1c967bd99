// RabbitMQ setup: the URL is stored without its query and one trailing "/"; the password is left
// out of the verbose echo of the config.
#include "integrations/rabbitmq/integration.h"

#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/rabbitmq/privileges.h"
#include "integrations/rabbitmq/rabbitmq.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateRabbitmq(const CollectionContext&) {
  SetupDialogue d;
  d.prompts = {"enter rabbitmq management uri (e.g. http://127.0.0.1:15672): ",
               "enter rabbitmq user: ", "enter rabbitmq password: "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return FieldValues{rabbitmqManagementUri(answers.at(0)), answers.at(1), answers.at(2)};
  };
  d.config = kRabbitmqConfigFile;
  d.checking = statusPageCheck;
  d.hiddenKey = "password";
  d.test = [](const FieldValues& config) {
    return testRabbitmqConnection(config.at(0), config.at(1), config.at(2), true);
  };
  d.privileges = [](const FieldValues& c) {
    return privilegeAdviceLines(checkRabbitmqPrivileges(c.at(0), c.at(1), c.at(2)));
  };
  d.storage = kRabbitmqStorageFile;
  d.initialStorage = {"0"};
  return runSetupDialogue(d);
}

namespace {
TestOutcome rabbitmqQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testRabbitmqConnection(configValue(config, "Uri"), configValue(config, "Username"),
                                configValue(config, "Password"), false);
}
void collectRabbitmq(const CollectionContext& ctx, const IntegrationConfig& config, Data& data) {
  // An error was reported where it arose; the record then carries only Skip.
  auto [record, error] =
      parseRabbitmqStats(ctx, configValue(config, "Uri"), configValue(config, "Username"),
                         configValue(config, "Password"));
  data.Rabbitmq = std::move(record);
}
}  // namespace

constexpr IntegrationRow kRabbitmqIntegration{.statusName = "RabbitMQ",
                                              .menuNumber = 15,
                                              .menuLabel = "RabbitMQ",
                                              .shortName = "rabbitmq",
                                              .configFile = rabbitmqIntegrationConfigFile,
                                              .presence = Presence::SoftwareListed,
                                              .names = {"rabbitmq"},
                                              .configured = Configured::UriNotEmpty,
                                              .quickTest = rabbitmqQuickTest,
                                              .collect = collectRabbitmq,
                                              .setup = integrateRabbitmq,
                                              .serverHint = kRabbitmqServerHint};

}  // namespace corvanel
