// Redis and KeyDB setup: the container question decides whether a name is asked for; the full
// test must read a version from INFO before anything is written.
#include "integrations/redis/integration.h"

#include "base/console.h"
#include "base/unicode.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/redis/redis.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateRedis(std::string_view name) {
  const std::string n(name);
  auto password = readSetupSecret("enter " + n + "-cli password: ");
  if (!password) return false;
  auto port = readSetupAnswer("enter " + n + "-cli port: ");
  if (!port) return false;
  if (port->empty()) *port = "6379";
  auto docker = readSetupAnswer("Is " + n + " running inside a docker container (y/n): ");
  if (!docker) return false;
  *docker = asciiLower(*docker);
  if (*docker != "y" && *docker != "n") {
    printOut("invalid input\n");
    return false;
  }
  std::string container;
  if (*docker == "y") {
    auto answer = readSetupAnswer("Enter " + n + " container name: ");
    if (!answer) return false;
    container = std::move(*answer);
  }

  SetupDialogue d;
  const FieldValues values{*password, *port, *docker, container};
  d.toConfig = [values](const std::vector<std::string>&) { return values; };
  d.config = redisConfigFile(name);
  d.hiddenKey = "password";
  d.test = [n](const FieldValues& v) {
    return testRedisConnection(n, true, RedisConfig{v[0], v[1], v[2], v[3]});
  };
  d.checking = [n](const FieldValues& v) {
    const std::string where = v[2] == "y" ? " in container " + v[3] : "";
    return n + where + " on port " + v[1] + " (up to " +
           std::to_string(kRedisClientTimeout.count()) + " s)";
  };
  d.failedTestSaysSetupFailed = true;
  d.storage = redisStorageFile(name);
  d.initialStorage = {"0", "0", "0", "0"};
  return runSetupDialogue(d);
}

namespace {

RedisConfig fromFile(const IntegrationConfig& config) {
  return RedisConfig{configValue(config, "Password"), configValue(config, "Port"),
                     configValue(config, "Docker"), configValue(config, "Container")};
}

TestOutcome redisQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testRedisConnection("redis", false, fromFile(config));
}
void collectRedis(const CollectionContext& ctx, const IntegrationConfig& config, Data& data) {
  data.Redis = getRedisStatistics(ctx, "redis", fromFile(config));
}
bool setupRedis(const CollectionContext&) { return integrateRedis("redis"); }

TestOutcome keydbQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testRedisConnection("keydb", false, fromFile(config));
}
void collectKeydb(const CollectionContext& ctx, const IntegrationConfig& config, Data& data) {
  data.Keydb = getRedisStatistics(ctx, "keydb", fromFile(config));
}
bool setupKeydb(const CollectionContext&) { return integrateRedis("keydb"); }

}  // namespace

constexpr IntegrationRow kRedisIntegration{.statusName = "Redis",
                                           .menuNumber = 6,
                                           .menuLabel = "Redis",
                                           .shortName = "redis",
                                           .configFile = redisIntegrationConfigFile,
                                           .presence = Presence::CommandFound,
                                           .names = {"redis-cli"},
                                           .quickTest = redisQuickTest,
                                           .collect = collectRedis,
                                           .setup = setupRedis,
                                           .serverHint = kRedisServerHint};

constexpr IntegrationRow kKeydbIntegration{.statusName = "Keydb",
                                           .menuNumber = 7,
                                           .menuLabel = "Keydb",
                                           .shortName = "keydb",
                                           .configFile = keydbIntegrationConfigFile,
                                           .presence = Presence::CommandFound,
                                           .names = {"keydb-cli"},
                                           .quickTest = keydbQuickTest,
                                           .collect = collectKeydb,
                                           .setup = setupKeydb,
                                           .serverHint = kRedisServerHint};

}  // namespace corvanel
