// The MongoDB integration: its config and storage files, the connection test and the collector,
// which has the local MongoDB shell print the server status, takes it apart by path and turns
// six operation counters into per-second rates against the baseline in the storage file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/mongo/record.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdMongo = 1065;

inline constexpr std::string_view mongoIntegrationConfigFile = "mongo_integration.conf";
inline constexpr std::string_view mongoIntegrationStorageFile = "mongo_integration";

inline constexpr std::string_view kMongoConfigKeys[] = {"cli", "host", "port", "user", "password"};
inline constexpr std::string_view kMongoStorageKeys[] = {
    "insert", "query", "update", "delete", "getmore", "command", "last_update_timestamp"};
inline constexpr IntegrationFile kMongoConfigFile{mongoIntegrationConfigFile, kMongoConfigKeys};
inline constexpr IntegrationFile kMongoStorageFile{mongoIntegrationStorageFile, kMongoStorageKeys};

// The config file's fields.
struct MongoConfig {
  std::string Cli;  // the shell found at setup: "mongosh" or "mongo"
  std::string Host, Port, User, Password;
};

struct MongoStorage {
  std::string Insert, Query, Update, Delete, Getmore, Command, LastUpdateTimestamp;
};

// "mongosh" when on the search path, else "mongo" when that is, else "".
std::string getMongoCli(const CollectionContext& ctx);

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<MongoConfig> parseMongoConfigFile();
[[nodiscard]] Status updateMongoConfigFile(const MongoConfig& config);
FieldValues mongoConfigValues(const MongoConfig& config);
// Recreates an absent file with "0" counters and an empty time, then fails with "missing".
[[nodiscard]] Result<MongoStorage> parseMongoStorageFile();

// Runs the shell's test command: (true, "connection established") when it exits with 0, else
// (false, "could not establish connection: " and the run's failure). The output is not
// examined. A cli other than "mongosh" or "mongo" runs nothing: (false, "could not establish
// connection"), and its refusal is printed and reported.
TestOutcome testMongoConnection(const CollectionContext& ctx, const MongoConfig& config);

// One pass: runs the collection command and processes its output, the time from ctx.unixNow(),
// the baseline read from and written to the storage file; problems are reported here. A failed
// command prints its error and gives the empty record with skip false.
Mongo getMongoStatistics(const CollectionContext& ctx, const MongoConfig& config);

}  // namespace corvanel
