// The Redis and KeyDB integrations (one implementation; N is "redis" or "keydb"): their config
// and storage files, the client command (`<N>-cli -p <port> --raw info`, here or through
// `docker exec` into a container), the connection test and the collector, which turns the INFO
// counters into per-second rates against the baseline kept in the storage file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/redis/record.h"

namespace corvanel {

// For both names.
inline constexpr std::uint32_t kTypeIdRedis = 1050;

inline constexpr std::string_view redisIntegrationConfigFile = "redis_integration.conf";
inline constexpr std::string_view redisIntegrationStorageFile = "redis_integration";
inline constexpr std::string_view keydbIntegrationConfigFile = "keydb_integration.conf";
inline constexpr std::string_view keydbIntegrationStorageFile = "keydb_integration";

inline constexpr std::string_view kRedisConfigKeys[] = {"password", "port", "docker", "container"};
inline constexpr std::string_view kRedisStorageKeys[] = {
    "total_reads_processed", "total_writes_processed", "used_cpu_user", "last_update_timestamp"};

// "keydb" has its own files; any other name uses Redis's.
IntegrationFile redisConfigFile(std::string_view name);
IntegrationFile redisStorageFile(std::string_view name);

struct RedisConfig {
  std::string Password, Port, Docker, Container;
};

struct RedisStorage {
  std::string TotalReadsProcessed, TotalWritesProcessed, UsedCpuUser, LastUpdateTimestamp;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<RedisConfig> parseRedisConfigFile(std::string_view name);
[[nodiscard]] Status updateRedisConfigFile(std::string_view name, const RedisConfig& config);
// The config's values in the file's key order.
FieldValues redisConfigValues(const RedisConfig& config);
// Recreates an absent file with "0" everywhere and returns those values without an error.
[[nodiscard]] Result<RedisStorage> parseRedisStorageFile(std::string_view name);

// One run of the client: program, arguments and the variables for its environment. The
// password only ever travels in REDISCLI_AUTH (never on a command line, where any local user
// reads it); the container form passes the variable's name to `docker exec -e`, and the value
// sits in the docker client's own environment.
struct RedisClientCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The command for config: the container form when useDocker, else `<name>-cli` here. Fails when
// the port is not all digits or the container name is not [A-Za-z0-9][A-Za-z0-9_.-]*, so
// neither can be read as an option.
[[nodiscard]] Result<RedisClientCommand> redisClientCommand(std::string_view name,
                                                            const RedisConfig& config,
                                                            bool useDocker);

// Runs it through ctx: the INFO text, or the failure ("exit status 1", "signal: killed" at the
// deadline), followed by the first line the client wrote on standard error when it wrote one
// ("exit status 1: Could not connect to Redis at 127.0.0.1:6390: Connection refused").
// How long the client may take by default.
inline constexpr std::chrono::seconds kRedisClientTimeout{15};

[[nodiscard]] Result<std::string> runRedisClient(
    const CollectionContext& ctx, const RedisClientCommand& command,
    std::chrono::milliseconds timeout = kRedisClientTimeout);

// Whether the client's output says the server refused the password: "AUTH failed" anywhere,
// or a reply starting "NOAUTH" or "WRONGPASS" (the client reports a failed AUTH on standard
// error, which is not read, and exits 0).
bool redisAuthRefused(std::string_view output);

// Quick (full false): the client must run (and, here, be on the search path) and be let in;
// the message is empty on success. Full also wants "redis_version" in the INFO text, else
// "<name> status structure test failed".
TestOutcome testRedisConnection(const CollectionContext& ctx, std::string_view name, bool full,
                                const RedisConfig& config,
                                std::chrono::milliseconds timeout = kRedisClientTimeout);

// The counter processing of one pass over an INFO text: the baseline read from and written to
// the storage file, the time from ctx.unixNow(). The error is only
// "unable to parse <name> storage file"; problems are reported here.
[[nodiscard]] std::pair<Redis, std::optional<Error>> parseRedisStubStats(
    const CollectionContext& ctx, std::string_view info, std::string_view name);

// One pass: runs the client (the container form only when a container is named) and processes
// its output; a skipped record when anything fails.
Redis getRedisStatistics(const CollectionContext& ctx, std::string_view name,
                         const RedisConfig& config);

}  // namespace corvanel
