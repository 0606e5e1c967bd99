// The shell command: "--host=" and "--port=" as single arguments, then the evaluated script.
#include "integrations/mongo/shell_command.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/settings.h"

namespace corvanel {
namespace {

std::string statusExpression(MongoUse use) {
  switch (use) {
    case MongoUse::Test:
      return "printjson(db.serverStatus())";
    case MongoUse::Collection:
      return "JSON.stringify(db.serverStatus())";
    case MongoUse::Privileges:
      return "JSON.stringify(db.adminCommand({connectionStatus: 1, showPrivileges: true}))";
  }
  return {};
}

// A JavaScript string literal: JSON's escaping, ASCII only (so U+2028 cannot end a line).
std::string jsLiteral(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Authenticates against "admin" (no database is named in the options) and stops with a failure
// status when that is refused: mongosh's auth() throws, the legacy shell's returns 0.
std::string authStatement(const std::string& userExpr, const std::string& passwordExpr) {
  return "var corvanelAuth = db.getSiblingDB(\"admin\").auth(" + userExpr + ", " + passwordExpr +
         "); if (!corvanelAuth || corvanelAuth.ok === 0) { quit(1); } ";
}

// mongosh keeps a config, a log per run and update metadata under $HOME/.mongodb/mongosh; this
// user config turns the log, the telemetry and the update check off.
constexpr std::string_view kShellConfig =
    R"({"enableTelemetry":false,"disableLogging":true,"updateURL":""})";

// The shell's HOME: "mongosh-home" in the local storage directory (emptied with it at every
// start), private to the agent.
Result<std::string> prepareShellHome() {
  const std::string home = settings().localStoragePath + "mongosh-home";
  const std::string configDir = home + "/.mongodb/mongosh";
  if (auto st = makeDirectories(configDir, 0700); !st) return std::unexpected(st.error());
  const std::string config = configDir + "/config";
  if (pathState(config) == PathState::kMissing) {
    if (auto st = writeFileAtomic(config, kShellConfig, 0600, Durability::kReplaceOnly); !st) {
      return std::unexpected(st.error());
    }
  }
  return home;
}

// The script in a sealed anonymous memory file, read from its start: nothing on any file system
// holds it, and it is gone with the last descriptor, however the agent ends.
Result<UniqueFd> scriptMemoryFile(const std::string& text) {
  UniqueFd fd(::memfd_create("corvanel-mongo-script", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return sysFail("memfd_create", "mongo script", errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysFail("write", "mongo script", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  // The shell gets it read-only in effect: no one can change what it runs.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0 ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return sysFail("seal", "mongo script", errno);
  }
  return fd;
}

}  // namespace

bool isKnownMongoCli(std::string_view cli) { return cli == "mongosh" || cli == "mongo"; }

std::string refusedMongoCliText(std::string_view cli) {
  return "mongo integration: cli \"" + std::string(cli) +
         "\" refused, only mongosh or mongo (found on the search path)";
}

MongoShellCommand buildMongoShellCommand(MongoUse use, const MongoConfig& config) {
  const std::string& cli = config.Cli;
  const std::string& user = config.User;
  const std::string& password = config.Password;
  MongoShellCommand c;
  c.program = cli;
  if (use != MongoUse::Test) c.args.push_back("--quiet");
  c.args.push_back("--host=" + config.Host);
  c.args.push_back("--port=" + config.Port);
  if (user.empty()) {
    c.args.insert(c.args.end(), {"--eval", statusExpression(use)});
    return c;
  }
  if (cli == "mongosh") {
    c.env = {{kMongoUserEnv, user}, {kMongoPasswordEnv, password}};
    c.args.insert(c.args.end(),
                  {"--eval", authStatement(std::string("process.env.") + kMongoUserEnv,
                                           std::string("process.env.") + kMongoPasswordEnv) +
                                 statusExpression(use)});
    return c;
  }
  // A file name not ending in ".js" is taken for the server's address unless a database comes
  // first: "test" is the one the shell uses by default. A script's last value is not printed as
  // --eval's is.
  c.script = authStatement(jsLiteral(user), jsLiteral(password)) +
             (use == MongoUse::Test ? statusExpression(use) + ";\n"
                                    : "print(" + statusExpression(use) + ");\n");
  c.args.insert(c.args.end(), {"test", kMongoScriptPath});
  return c;
}

Result<std::string> runMongoShell(const CollectionContext& ctx, MongoUse use,
                                  const MongoConfig& config) {
  if (!isKnownMongoCli(config.Cli)) return fail(refusedMongoCliText(config.Cli));
  MongoShellCommand c = buildMongoShellCommand(use, config);
  auto home = prepareShellHome();
  if (!home) return std::unexpected(home.error());
  ExecOptions opts;
  opts.extraEnv = c.env;
  opts.extraEnv.emplace_back("HOME", *home);
  // The connection test says why the shell failed: its first line on standard error (a refused
  // connection, a failed login). The collector's failure texts stay as they are.
  std::string said;
  if (use == MongoUse::Test) opts.stderrFirstLine = &said;
  UniqueFd script;
  if (c.script) {
    auto made = scriptMemoryFile(*c.script);
    if (!made) return std::unexpected(made.error());
    script = std::move(*made);
    opts.stdinFd = script.get();
  }
  auto output = ctx.run(c.program, c.args, opts);
  if (!output && !said.empty()) {
    // Never the password, should a shell ever echo a piece of the script.
    const std::string& password = config.Password;
    for (std::size_t at = 0;
         !password.empty() && (at = said.find(password, at)) != std::string::npos; at += 3) {
      said.replace(at, password.size(), "***");
    }
    output.error().message += ": " + said;
  }
  return output;
}

}  // namespace corvanel
