// The `debug` report. The service status, the program file's listing and the process list are
// printed under their heads and also kept with the console lines, so the service status travels
// with the test post. Commands are run without a shell, except the documented process search.
#include "app/debug.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/collection_pass.h"
#include "agent/snapshot.h"
#include "base/console.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/functions.h"
#include "base/numbers.h"
#include "base/redact.h"
#include "base/settings.h"
#include "base/text_lines.h"
#include "base/unicode.h"
#include "base/unix_clock.h"
#include "service/send_data.h"
#include "state/config.h"

namespace corvanel {
namespace {

constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// A command's outcome with its standard error kept apart from its standard output.
struct Captured {
  std::optional<std::string> failure;  // "exit status N", or the runner's failure
  std::string out;
  std::string err;
};

std::string readSmallFile(const std::string& path) {
  UniqueFd fd(openRetry(path, O_RDONLY));
  std::string text;
  if (fd.valid()) static_cast<void>(readUpTo(fd.get(), text, kMaxConfigBytes));
  return text;
}

// Runs program with args like executeCommand (deadline, no inherited descriptors), but keeps
// what it printed on standard output whatever its exit status, and its standard error too. A
// fixed /bin/sh line does the redirection; program and arguments reach it as positional
// parameters, never as shell text. The directory where our own look-up found the program goes
// first on the shell's PATH, so the shell runs that very program under its plain name.
Captured runCaptured(std::string_view program, const std::vector<std::string>& args) {
  const auto path = lookPath(program);
  if (!path) return {"exec: not started", "", ""};
  char dir[] = "/tmp/corvanel-debug-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return {sysErrorText("mkdtemp", dir, errno), "", ""};
  const std::string errPath = std::string(dir) + "/stderr";
  const std::string statusPath = std::string(dir) + "/status";
  const std::string programDir = std::filesystem::path(*path).parent_path().string();
  std::vector<std::string> shArgs = {
      "-c",
      "e=$1; s=$2; PATH=$3:$PATH; shift 3; \"$@\" 2>\"$e\"; echo $? >\"$s\"",
      "sh",
      errPath,
      statusPath,
      programDir,
      std::string(program)};
  shArgs.insert(shArgs.end(), args.begin(), args.end());

  Captured c;
  if (auto out = executeCommand("/bin/sh", shArgs); !out) {
    c.failure = out.error().message;
  } else {
    c.out = std::move(*out);
    const auto status = parseI64(trimSpace(readSmallFile(statusPath)));
    if (!status) {
      c.failure = "exit status unknown";
    } else if (*status != 0) {
      c.failure = "exit status " + std::to_string(*status);
    }
    c.err = readSmallFile(errPath);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return c;
}

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) lines.emplace_back(line);
  return lines;
}

// `ps aux` output with each line's COMMAND column (after the ten before it) scrubbed as the
// process lists are: other programs' arguments often hold secrets.
std::string scrubPsOutput(std::string_view text) {
  constexpr int kColumnsBeforeCommand = 10;
  std::string out;
  for (const auto& l : linesOf(text)) {
    std::size_t pos = 0;
    for (int column = 0; column < kColumnsBeforeCommand && pos < l.size(); ++column) {
      pos = l.find_first_not_of(' ', pos);
      pos = std::min(l.find(' ', pos), l.size());
    }
    out += std::string_view(l).substr(0, pos);
    out += scrubCommandLine(std::string_view(l).substr(pos));
    out += '\n';
  }
  return out;
}

class Report {
 public:
  explicit Report(std::string password) : password_(std::move(password)) {}

  void head(std::string_view title, bool separated = true) {
    if (separated) line(kDebugSeparator);
    line(title);
  }
  void line(std::string_view text) { printOut(hideSecrets(text, password_) + "\n"); }
  // A command's result: kept with the console lines and printed under its head.
  void result(const std::string& text) {
    const std::string shown = hideSecrets(text, password_);
    fmtPrintlnWithTimeVerbose(shown);
    for (const auto& l : linesOf(shown)) printOut(l + "\n");
  }

 private:
  std::string password_;
};

}  // namespace

std::string hideSecrets(std::string_view line, std::string_view password) {
  std::string out = redactUrlCredentials(line);
  if (password.empty()) return out;
  for (std::size_t pos = out.find(password); pos != std::string::npos;
       pos = out.find(password, pos + kRedactedSecret.size())) {
    out.replace(pos, password.size(), kRedactedSecret);
  }
  return out;
}

bool debugCmd() {
  const auto config = parseConfigFile();
  Report report(config ? config->Password : "");

  if (lookPath("systemctl")) {
    report.head("systemctl:", false);
    const Captured c = runCaptured("systemctl", {"status", "corvanel"});
    report.result((c.failure ? *c.failure + "\n" : std::string()) + c.out);
  }

  report.head("corvanel.log:");
  if (const auto lines = lastLines(settings().logFile)) {
    for (const auto& l : *lines) report.line(l);
  }

  report.head("corvanel.conf:");
  for (const auto& l : linesOf(readSmallFile(settings().configFileStore))) {
    report.line(maskConfigLine(trimSpace(l)));
  }

  report.head("Result of Verifying uid and password, connection to node, and test sequence");
  const bool sent =
      sendData(true, encodeSnapshot(getData()), systemUnixNow, hostUpdateCommands()).sent;

  if (lookPath("ls")) {
    report.head("corvanel permission:");
    const Captured c = runCaptured("ls", {"-la", "/usr/bin/corvanel"});
    report.result(c.failure ? *c.failure + ": " + c.err : "Result: \n" + c.out);
  }
  if (lookPath("ps")) {
    report.head("process:");
    const Captured c = runCaptured("bash", {"-c", "ps aux | grep corvanel"});
    report.result(c.failure ? *c.failure + ": " + c.err : "Result: \n" + scrubPsOutput(c.out));
  }
  return sent;
}

}  // namespace corvanel
