// Redis and KeyDB setup: the container question decides whether a name is asked for; the full
// test must read a version from INFO before anything is written.
#include "integrations/redis/integration.h"

#include "base/console.h"
#include "base/unicode.h"
#include "integrations/integration_setup.h"
#include "integrations/redis/redis.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateRedis(const CollectionContext& ctx, std::string_view name) {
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

  // The questions above are asked here (the container name only after "y"), not by the dialogue.
  SetupDialogue<RedisConfig> d;
  const RedisConfig config{*password, *port, *docker, container};
  d.toConfig = [config](const std::vector<std::string>&) { return config; };
  d.config = redisConfigFile(name);
  d.values = redisConfigValues;
  d.write = [n](const RedisConfig& c) { return updateRedisConfigFile(n, c); };
  d.hiddenKey = "password";
  d.test = [&ctx, n](const RedisConfig& c) { return testRedisConnection(ctx, n, true, c); };
  d.checking = [n](const RedisConfig& c) {
    const std::string where = c.Docker == "y" ? " in container " + c.Container : "";
    return n + where + " on port " + c.Port + " (up to " +
           std::to_string(kRedisClientTimeout.count()) + " s)";
  };
  d.failedTestSaysSetupFailed = true;
  d.storage = redisStorageFile(name);
  d.initialStorage = {"0", "0", "0", "0"};
  return runSetupDialogue(d);
}

namespace {

// One implementation, two rows: each row's parts are these with its name.
constexpr std::string_view kRedisName = "redis";
constexpr std::string_view kKeydbName = "keydb";

template <const std::string_view& Name>
Result<RedisConfig> readConfig() {
  return parseRedisConfigFile(Name);
}
template <const std::string_view& Name>
TestOutcome quickTest(const CollectionContext& ctx, const RedisConfig& config) {
  return testRedisConnection(ctx, Name, false, config);
}
template <const std::string_view& Name>
Redis collect(const CollectionContext& ctx, const RedisConfig& config) {
  return getRedisStatistics(ctx, Name, config);
}
template <const std::string_view& Name>
bool setup(const CollectionContext& ctx) {
  return integrateRedis(ctx, Name);
}

template <const std::string_view& Name>
constexpr IntegrationParts<RedisConfig, Redis> kParts{
    .read = readConfig<Name>, .quickTest = quickTest<Name>, .collect = collect<Name>};

}  // namespace

constexpr IntegrationRow kRedisIntegration{
    .statusName = "Redis",
    .menuNumber = 6,
    .menuLabel = "Redis",
    .shortName = "redis",
    .configFile = {redisIntegrationConfigFile, kRedisConfigKeys},
    .presence = Presence::CommandFound,
    .names = {"redis-cli"},
    .unit = bindUnit<kParts<kRedisName>>(),
    .setup = setup<kRedisName>,
    .serverHint = kRedisServerHint};

constexpr IntegrationRow kKeydbIntegration{
    .statusName = "Keydb",
    .menuNumber = 7,
    .menuLabel = "Keydb",
    .shortName = "keydb",
    .configFile = {keydbIntegrationConfigFile, kRedisConfigKeys},
    .presence = Presence::CommandFound,
    .names = {"keydb-cli"},
    .unit = bindUnit<kParts<kKeydbName>>(),
    .setup = setup<kKeydbName>,
    .serverHint = kRedisServerHint};

}  // namespace corvanel
