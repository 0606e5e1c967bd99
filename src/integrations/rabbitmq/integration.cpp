// RabbitMQ setup: the URL is stored without its query and one trailing "/"; the password is left
// out of the verbose echo of the config.
#include "integrations/rabbitmq/integration.h"

#include "integrations/integration_setup.h"
#include "integrations/privilege_advice.h"
#include "integrations/rabbitmq/privileges.h"
#include "integrations/rabbitmq/rabbitmq.h"
#include "integrations/server_hints.h"

namespace corvanel {

// Fills in the RabbitMQ parts of the common setup dialogue and hands the sequence over to
// runSetupDialogue; the result is whatever that returns.
bool integrateRabbitmq(const CollectionContext& ctx) {
  SetupDialogue<RabbitmqConfig> d;
  d.prompts = {"enter rabbitmq management uri (e.g. http://127.0.0.1:15672): ",
               "enter rabbitmq user: ", "enter rabbitmq password: "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    // The answers come in the order of the prompts above, so the two lists must change together;
    // at() throws when an answer is missing.
    return RabbitmqConfig{rabbitmqManagementUri(answers.at(0)), answers.at(1), answers.at(2)};
  };
  d.config = kRabbitmqConfigFile;
  d.values = rabbitmqConfigValues;
  d.write = updateRabbitmqConfigFile;
  d.checking = uriPageCheck<RabbitmqConfig>;
  d.hiddenKey = "password";
  // The lambdas hold ctx by reference, which is enough because the dialogue runs to its end before
  // this function returns.
  d.test = [&ctx](const RabbitmqConfig& c) { return testRabbitmqConnection(ctx, c, true); };
  d.privileges = [&ctx](const RabbitmqConfig& c) {
    // The same check that kParts registers below, here already turned into printable lines.
    return privilegeAdviceLines(checkRabbitmqPrivileges(ctx, c));
  };
  d.storage = kRabbitmqStorageFile;
  d.initialStorage = {"0"};
  return runSetupDialogue(d);
}

namespace {

// Differs from the setup's test only in the last argument: setup passes true for the full test,
// this one false.
TestOutcome rabbitmqQuickTest(const CollectionContext& ctx, const RabbitmqConfig& config) {
  return testRabbitmqConnection(ctx, config, false);
}

// An error was reported where it arose; the record then carries only Skip.
Rabbitmq collectRabbitmq(const CollectionContext& ctx, const RabbitmqConfig& config) {
  return parseRabbitmqStats(ctx, config).first;
}

// The table of functions is a constant because bindUnit takes it as a template argument; the
// members must therefore be known at compile time, so a lambda holding ctx could not stand here.
constexpr IntegrationParts<RabbitmqConfig, Rabbitmq> kParts{.read = parseRabbitmqConfigFile,
                                                            .configured = uriSet<RabbitmqConfig>,
                                                            .quickTest = rabbitmqQuickTest,
                                                            .collect = collectRabbitmq,
                                                            .privileges = checkRabbitmqPrivileges};

}  // namespace

// A constexpr object at namespace scope would by itself be private to this source file. The extern
// declaration in integration.h, included above, gives it the external linkage the integration
// table needs.
constexpr IntegrationRow kRabbitmqIntegration{.statusName = "RabbitMQ",
                                              .menuNumber = 15,
                                              .menuLabel = "RabbitMQ",
                                              .shortName = "rabbitmq",
                                              .configFile = kRabbitmqConfigFile,
                                              .presence = Presence::SoftwareListed,
                                              .names = {"rabbitmq"},
                                              .unit = bindUnit<kParts>(),
                                              .setup = integrateRabbitmq,
                                              .serverHint = kRabbitmqServerHint};

}  // namespace corvanel
