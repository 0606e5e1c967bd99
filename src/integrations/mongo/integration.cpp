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
#include "integrations/privilege_advice.h"
#include "integrations/server_hints.h"

namespace corvanel {

// Sets up MongoDB collection and defines its row of the integration table. integrateMongo looks
// for a shell first and asks nothing when there is none; otherwise it fills a SetupDialogue with
// callbacks that build, show, test and write a MongoConfig, and runSetupDialogue drives them.
// kParts binds the functions used outside setup, and the row carries both.
bool integrateMongo(const CollectionContext& ctx) {
  const std::string cli = getMongoCli(ctx);
  if (cli.empty()) {
    printOut("neither mongosh nor mongo detected on this server\n");
    return false;
  }
  SetupDialogue<MongoConfig> d;
  d.prompts = {
      "enter mongo host: ", "enter mongo port: ", "enter mongo user: ", "enter mongo password: "};
  d.toConfig = [cli](const std::vector<std::string>& a) {
    std::string host = a.at(0);
    // Digits either way; lower-cased as the menu answers are.
    std::string port(trimSpace(asciiLower(a.at(1))));
    return MongoConfig{cli, host.empty() ? "127.0.0.1" : host, port.empty() ? "27017" : port,
                       a.at(2), a.at(3)};
  };
  d.config = kMongoConfigFile;
  d.values = mongoConfigValues;
  d.write = updateMongoConfigFile;
  d.checking = [](const MongoConfig& c) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ExecOptions{}.timeout);
    return c.Host + ":" + c.Port + " (up to " + std::to_string(seconds.count()) + " s)";
  };
  // Equals the config key and occurs only in the fourth prompt, so just that answer is read
  // without echo.
  d.hiddenKey = "password";
  d.test = [&ctx](const MongoConfig& c) { return testMongoConnection(ctx, c); };
  d.privileges = [&ctx](const MongoConfig& c) {
    return privilegeAdviceLines(checkMongoPrivileges(ctx, c));
  };
  d.storage = kMongoStorageFile;
  // One value per key of kMongoStorageFile. The empty time cannot be parsed, so the first pass
  // stores a baseline and returns a skipped record instead of rates counted from 0.
  d.initialStorage = {"0", "0", "0", "0", "0", "0", ""};
  return runSetupDialogue(d);
}

namespace {

// The quick test is the same function setup runs, so both judge a config alike.
constexpr IntegrationParts<MongoConfig, Mongo> kParts{.read = parseMongoConfigFile,
                                                      .quickTest = testMongoConnection,
                                                      .collect = getMongoStatistics,
                                                      .privileges = checkMongoPrivileges};

}  // namespace

constexpr IntegrationRow kMongoIntegration{.statusName = "Mongo",
                                           .menuNumber = 10,
                                           .menuLabel = "Mongodb",
                                           .shortName = "mongodb",
                                           .configFile = kMongoConfigFile,
                                           .presence = Presence::CommandFound,
                                           .names = {"mongosh", "mongo"},
                                           .unit = bindUnit<kParts>(),
                                           .setup = integrateMongo,
                                           .serverHint = kMongoServerHint};

}  // namespace corvanel
