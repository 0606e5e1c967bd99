// Supervisor: the status listing of supervisorctl (run under executeCommand's deadline), parsed
// line by line.
#include "integrations/supervisor/supervisor.h"

#include "base/console.h"
#include "base/exec.h"
#include "base/unicode.h"
#include "integrations/integration_files.h"

namespace corvanel {
namespace {

// Compares with a fixed ASCII set, so the result does not depend on the locale and a negative char
// is harmless, unlike with std::isspace.
bool isAsciiBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line's words after collapsing blanks and deleting commas.
std::vector<std::string> words(std::string_view line) {
  std::string text;
  for (const char c : line) {
    // Nothing replaces a comma, so "1234," becomes "1234" but "a,b" would become the single word
    // "ab".
    if (c != ',') text.push_back(c);
  }
  const std::string_view trimmed = trimSpace(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    while (i < trimmed.size() && isAsciiBlank(trimmed[i])) ++i;
    std::size_t end = i;
    while (end < trimmed.size() && !isAsciiBlank(trimmed[end])) ++end;
    // Copies each word, since trimmed is a view into the local text, which is gone after the
    // return.
    if (end > i) out.emplace_back(trimmed.substr(i, end - i));
    i = end;
  }
  return out;
}

// Joins the words of the half-open range [from, to) with single spaces. The range is cut at the
// end of w, so a from past the last word gives "".
std::string joined(const std::vector<std::string>& w, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < w.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += w[i];
  }
  return out;
}

}  // namespace

Result<SupervisorConfig> parseSupervisorConfigFile() {
  auto enabled = readEnabledConfig(supervisorIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return SupervisorConfig{*enabled};
}

std::pair<SupervisorContainer, std::optional<Error>> parseSupervisorStubStats(
    std::string_view output) {
  std::map<std::string, Supervisor> procs;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a newline ends at the end of the output; start then moves one past the
    // size and the loop stops.
    if (end == std::string_view::npos) end = output.size();
    const auto w = words(output.substr(start, end - start));
    start = end + 1;
    if (w.empty()) continue;
    Supervisor s;
    s.Name = w[0];
    if (w.size() == 1) {
      s.Status = "UNKNOWN";
    } else {
      s.Status = w[1];
      // Example: "web RUNNING pid 1234, uptime 2 days, 3:04:05" gives Pid "1234" and Uptime "2
      // days 3:04:05", as words 5 and up are joined without their commas.
      if (w.size() > 2 && w[2] == "pid") {
        if (w.size() > 3) s.Pid = w[3];
        if (w.size() >= 6 && w[4] == "uptime") s.Uptime = joined(w, 5, w.size());
      } else {
        // Words 2 to 5 hold the rest: "web STOPPED Jan 05 03:14 PM" gives "Jan 05 03:14 PM". With
        // only a name and a state, End stays empty.
        s.End = joined(w, 2, 6);
      }
    }
    // If a name occurs twice, the later line replaces the earlier one.
    procs[w[0]] = std::move(s);
  }
  return {SupervisorContainer{std::move(procs)}, std::nullopt};
}

Result<std::string> runSupervisorStatus(const CollectionContext& ctx) {
  std::string printed;
  ExecOptions opts;
  opts.outputOnExitFailure = &printed;
  auto out = ctx.run("supervisorctl", {"status", "all"}, opts);
  if (out) return out;
  const Error& e = out.error();
  if (e.kind == ErrorKind::ExitStatus && e.exitStatus == 3 && !trimSpace(printed).empty()) {
    return printed;
  }
  return out;
}

TestOutcome testSupervisorConnection(const CollectionContext& ctx, bool full) {
  if (!ctx.commandFound("supervisorctl")) {
    return {false, "supervisorctl command does not exists on your server"};
  }
  if (full) {
    auto out = runSupervisorStatus(ctx);
    if (isVerbose()) printOut("body:\n" + out.value_or("") + "\n");
    if (!out) return {false, "supervisor status structure test failed"};
  }
  return {true, ""};
}

SupervisorContainer getSupervisorStatistics(const CollectionContext& ctx,
                                            const SupervisorConfig& /*config*/) {
  auto out = runSupervisorStatus(ctx);
  if (!out) return {};
  return parseSupervisorStubStats(*out).first;
}

}  // namespace corvanel
