// The MongoDB shell command of the connection test and of the collector. The credentials never
// go on the command line: mongosh reads them from its environment inside the evaluated script;
// the legacy `mongo`, which has no environment access, runs the same script from an anonymous
// memory file handed over as its standard input, so no file with the password exists on disk
// (not even after a kill). With no user there is no authentication at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "integrations/mongo/mongo.h"
#include "stats/collection_context.h"

namespace corvanel {

// Privileges: the signed-in user's connectionStatus with its privileges, as JSON.
enum class MongoUse { Test, Collection, Privileges };

// The environment variables a mongosh child reads the credentials from.
inline constexpr const char* kMongoUserEnv = "CORVANEL_MONGO_USER";
inline constexpr const char* kMongoPasswordEnv = "CORVANEL_MONGO_PASSWORD";
// Where the legacy shell finds its script: its own standard input, by name.
inline constexpr const char* kMongoScriptPath = "/proc/self/fd/0";

struct MongoShellCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // The script the legacy shell reads from kMongoScriptPath, when the credentials cannot go by
  // the environment.
  std::optional<std::string> script;
};

// Whether cli names a shell the agent runs: only "mongosh" and "mongo", looked up on the search
// path (a config file naming another program or a path must not decide what runs as root).
bool isKnownMongoCli(std::string_view cli);
// The one line that says why such a cli is refused.
std::string refusedMongoCliText(std::string_view cli);

// What runs for use with this config; pure, so the arguments can be checked without a shell.
MongoShellCommand buildMongoShellCommand(MongoUse use, const MongoConfig& config);

// Runs it through ctx (15 s deadline, so a hanging shell is killed) with HOME at a private
// directory of the agent (so the shell writes nothing into root's home, and its logging, telemetry
// and update checks are off): its standard output, or the failure of executeCommand ("exit status
// 1", "signal: killed", ...), of the script's memory file or of the private directory. A cli other
// than "mongosh" or "mongo" is refused without running anything.
[[nodiscard]] Result<std::string> runMongoShell(const CollectionContext& ctx, MongoUse use,
                                                const MongoConfig& config);

}  // namespace corvanel
