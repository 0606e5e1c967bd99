// The shell command: "--host=" and "--port=" as single arguments, then the evaluated script.
#include "integrations/mongo/shell_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/exec.h"

namespace corvanel {
namespace {

std::string statusExpression(MongoUse use) {
  return use == MongoUse::Test ? "printjson(db.serverStatus())"
                               : "JSON.stringify(db.serverStatus())";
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

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

// Writes text to a new 0600 file; its path, or the failure.
Result<std::string> writePrivateScript(const std::string& text) {
  std::string path = tempDirectory() + "/corvanel-mongo-XXXXXX.js";
  const int fd = mkostemps(path.data(), 3, O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error{"create mongo script: " + std::string(strerror(errno))});
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(Error{"write " + path + ": " + reason});
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const std::string reason = strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected(Error{"close " + path + ": " + reason});
  }
  return path;
}

}  // namespace

MongoShellCommand buildMongoShellCommand(MongoUse use, const std::string& cli,
                                         const std::string& host, const std::string& port,
                                         const std::string& user, const std::string& password) {
  MongoShellCommand c;
  c.program = cli;
  if (use == MongoUse::Collection) c.args.push_back("--quiet");
  c.args.push_back("--host=" + host);
  c.args.push_back("--port=" + port);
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
  // A script file's last value is not printed as --eval's is.
  c.scriptFile = authStatement(jsLiteral(user), jsLiteral(password)) +
                 (use == MongoUse::Test ? "printjson(db.serverStatus());\n"
                                        : "print(JSON.stringify(db.serverStatus()));\n");
  c.args.push_back("");
  return c;
}

Result<std::string> runMongoShell(MongoUse use, const std::string& cli, const std::string& host,
                                  const std::string& port, const std::string& user,
                                  const std::string& password) {
  MongoShellCommand c = buildMongoShellCommand(use, cli, host, port, user, password);
  ExecOptions opts;
  opts.extraEnv = c.env;
  if (!c.scriptFile) return executeCommand(c.program, c.args, opts);
  auto path = writePrivateScript(*c.scriptFile);
  if (!path) return std::unexpected(path.error());
  for (std::string& arg : c.args) {
    if (arg.empty()) arg = *path;
  }
  auto out = executeCommand(c.program, c.args, opts);
  ::unlink(path->c_str());
  return out;
}

}  // namespace corvanel
