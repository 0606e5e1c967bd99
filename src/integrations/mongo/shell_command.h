// The MongoDB shell command of the connection test and of the collector. The credentials never
// go on the command line: mongosh reads them from its environment inside the evaluated script;
// the legacy `mongo`, which has no environment access, runs the same script from a private
// temporary file. With no user there is no authentication at all.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvanel {

enum class MongoUse { Test, Collection };

// The environment variables a mongosh child reads the credentials from.
inline constexpr const char* kMongoUserEnv = "CORVANEL_MONGO_USER";
inline constexpr const char* kMongoPasswordEnv = "CORVANEL_MONGO_PASSWORD";

struct MongoShellCommand {
  std::string program;
  // The arguments; an empty element marks where the script file's path goes (legacy shell).
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // The script to run from a 0600 temporary file, when the credentials cannot go by the
  // environment.
  std::optional<std::string> scriptFile;
};

// What runs for use with these settings; pure, so the arguments can be checked without a shell.
MongoShellCommand buildMongoShellCommand(MongoUse use, const std::string& cli,
                                         const std::string& host, const std::string& port,
                                         const std::string& user, const std::string& password);

// Runs it (15 s deadline, so a hanging shell is killed): its standard output, or the failure of
// executeCommand ("exit status 1", "signal: killed", ...) or of the temporary file. The file is
// removed before returning.
[[nodiscard]] Result<std::string> runMongoShell(MongoUse use, const std::string& cli,
                                                const std::string& host, const std::string& port,
                                                const std::string& user,
                                                const std::string& password);

}  // namespace corvanel
