// MongoDB setup: the shell found now is the one every later pass uses; empty host and port take
// the server's usual local address.
#include "integrations/mongo/integration.h"

#include <chrono>

#include "base/console.h"
#include "base/exec.h"
#include "base/unicode.h"
#include "integrations/integration_setup.h"
#include "integrations/mongo/mongo.h"
#include "integrations/mongo/privileges.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateMongo(const CollectionContext&) {
  const std::string cli = getMongoCli();
  if (cli.empty()) {
    printOut("neither mongosh nor mongo detected on this server\n");
    return false;
  }
  SetupDialogue d;
  d.prompts = {
      "enter mongo host: ", "enter mongo port: ", "enter mongo user: ", "enter mongo password: "};
  d.toConfig = [cli](const std::vector<std::string>& a) {
    std::string host = a.at(0);
    // Digits either way; lower-cased as the menu answers are.
    std::string port(trimSpace(asciiLower(a.at(1))));
    return FieldValues{cli, host.empty() ? "127.0.0.1" : host, port.empty() ? "27017" : port,
                       a.at(2), a.at(3)};
  };
  d.config = kMongoConfigFile;
  d.checking = [](const FieldValues& c) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ExecOptions{}.timeout);
    return c.at(1) + ":" + c.at(2) + " (up to " + std::to_string(seconds.count()) + " s)";
  };
  d.hiddenKey = "password";
  d.test = [](const FieldValues& c) {
    return testMongoConnection(c.at(0), c.at(1), c.at(2), c.at(3), c.at(4));
  };
  d.privileges = [](const FieldValues& c) {
    return privilegeAdviceLines(checkMongoPrivileges(c.at(0), c.at(1), c.at(2), c.at(3), c.at(4)));
  };
  d.storage = kMongoStorageFile;
  d.initialStorage = {"0", "0", "0", "0", "0", "0", ""};
  return runSetupDialogue(d);
}

namespace {
TestOutcome mongoQuickTest(const CollectionContext&, const IntegrationConfig& c) {
  return testMongoConnection(configValue(c, "Cli"), configValue(c, "Host"), configValue(c, "Port"),
                             configValue(c, "User"), configValue(c, "Password"));
}
void collectMongo(const CollectionContext& ctx, const IntegrationConfig& c, Data& data) {
  data.Mongo =
      getMongoStatistics(ctx, configValue(c, "Cli"), configValue(c, "Host"), configValue(c, "Port"),
                         configValue(c, "User"), configValue(c, "Password"));
}
}  // namespace

constexpr IntegrationRow kMongoIntegration{.statusName = "Mongo",
                                           .menuNumber = 10,
                                           .menuLabel = "Mongodb",
                                           .shortName = "mongodb",
                                           .configFile = mongoIntegrationConfigFile,
                                           .presence = Presence::CommandFound,
                                           .names = {"mongosh", "mongo"},
                                           .quickTest = mongoQuickTest,
                                           .collect = collectMongo,
                                           .setup = integrateMongo,
                                           .serverHint = kMongoServerHint};

}  // namespace corvanel
