// The command table and the entry point. Start-up runs first in every process; then either the
// daemon-process branch or exactly one sub-command runs. Handlers print their outcome and end
// with status 0 when they did what was asked and 1 when the outcome is a failure; status 1 is
// also for a failed start-up and for command lines the parser refuses.
#include "app/cli_commands.h"

#include <re2/re2.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/check_cmd.h"
#include "app/command_handlers.h"
#include "app/debug.h"
#include "app/diagnosis.h"
#include "app/startup.h"
#include "app/status_cmd.h"
#include "base/console.h"
#include "base/settings.h"
#include "integrations/integrate.h"

namespace corvanel {
namespace {

// One wording shared by the root's help switch, the help switch of each command and the
// description of the help command itself.
constexpr const char* kHelpUsage = "display help information";

// The returned pointer is borrowed: the root owns the sub-command. Callers need it just to add
// options, so commands such as unpause drop it and end up with the help switch alone.
CLI::App* addCommand(CLI::App& root, const std::string& name, const std::string& description) {
  CLI::App* cmd = root.add_subcommand(name, description);
  cmd->set_help_flag("-h,--help", kHelpUsage);
  return cmd;
}

// The option records of the commands, filled by the parser.
struct Options {
  versionT version;
  registerT reg;
  startT start;
  pauseT pause;
  uninstallT uninstall;
  integrateT integrate;
  collectT collect;
  statusT status;
  checkT check;
  std::string helpTarget;
  bool rootVersion = false;
};

void registerCommands(CLI::App& app, Options& o) {
  // The built-in help command comes first, then the rest in their fixed order.
  CLI::App* help = addCommand(app, "help", kHelpUsage);
  help->add_option("command", o.helpTarget, "the command to show help for");

  CLI::App* version = addCommand(app, "version", "Show corvanel version");
  version->add_flag("-f,--format", o.version.OnlyNumber, "Only print version number");

  CLI::App* reg = addCommand(app, "register", "Add this server to your Velmoria account");
  reg->add_option("-k,--key", o.reg.Key,
                  "Your unique account API key for adding a new server - found on your control "
                  "panel (required)")
      ->required();
  reg->add_option("-c,--region", o.reg.Region, "Preferable region id");
  reg->add_option("-g,--group", o.reg.Group, "Servers group name (string)");
  reg->add_option("-s,--subgroup", o.reg.SubGroup, "Servers subgroup name (string)");
  reg->add_option("-n,--notification", o.reg.Notification, "Notification role (string)");
  reg->add_flag("-d,--auto_discovery", o.reg.AutoDiscovery, "Automatically detect new services");
  reg->add_flag("-t,--auto_trigger", o.reg.AutoTrigger,
                "Automatically detect and create trigger when server added");
  reg->add_flag("-u,--auto_update", o.reg.AutoUpdate, "Enable auto update for corvanel");
  reg->add_flag("-p,--module_ping", o.reg.PingModule, "Create ping check automatically");
  reg->add_flag("-l,--module_http", o.reg.HttpModule, "Create http check automatically");
  reg->add_flag("-b,--module_dns", o.reg.DnsModule, "Create dns check automatically");
  reg->add_flag("-f,--module_ftp", o.reg.FtpModule, "Create ftp check automatically");
  reg->add_flag("-m,--module_smtp", o.reg.SmtpModule, "Create smtp check automatically");
  reg->add_flag("-i,--module_imap", o.reg.ImapModule, "Create imap check automatically");
  reg->add_flag("-o,--module_pop3", o.reg.Pop3Module, "Create pop3 check automatically");
  reg->add_flag("-4,--ipv4", o.reg.Ipv4, "Detect IP v4");
  reg->add_flag("-6,--ipv6", o.reg.Ipv6, "Detect IP v6");
  reg->add_flag("-r,--heartbeat", o.reg.Heartbeat, "Create corvanel heartbeat check automatically");

  CLI::App* start = addCommand(app, "start", "Start corvanel");
  start->add_flag("-d,--daemon", o.start.Daemon, "Start as daemon");
  // The daemon counts the period in days (0 and none mean every day): the help says so.
  start
      ->add_option("-r,--log_rotation", o.start.LogRotationPeriod,
                   "Daemon log rotation period in days; e.g. 7 means rotate every week. "
                   "(Default: 1, every day)")
      ->type_name("DAYS");
  start->add_option("-l,--log_file", o.start.LogFile,
                    "Path to log file (default: \"/var/log/corvanel/corvanel.log\")");
  start->add_flag("-v,--verbose", o.start.Verbose, "Verbose mode");

  CLI::App* pause = addCommand(app, "pause", "Pause corvanel");
  pause->add_option("-u,--duration", o.pause.Duration,
                    "Use no spaces, w (week) / d (day) / h (hour) / m (minute); e.g. 1w2d5h3m, "
                    "1d, 1d3h");
  // `corvanel pause 1d` names the duration without "-u"; the handler judges the free words.
  pause->allow_extras();

  addCommand(app, "unpause", "Unpause corvanel");
  addCommand(app, "discover",
             "Manually request for an IP scan (velmoria can automatically scan and add checks if "
             "you let it through server options)");
  CLI::App* integrate = addCommand(app, "integrate", "Setup integration with supported softwares");
  integrate->add_flag("-v,--verbose", o.integrate.Verbose, "Verbose mode");
  addCommand(app, "integration-disable", "Disable an integration");
  addCommand(app, "test", "Tests corvanel");
  addCommand(app, "debug", "Gathers some data for debugging");
  addCommand(app, "diagnosis", "Runs some tests");
  CLI::App* unregister = addCommand(app, "unregister", "Remove server on your control panel");
  unregister->add_flag("-y,--yes", o.uninstall.Yes,
                       "Do not prompt and automatically unregister server from Velmoria");
  CLI::App* collect = addCommand(app, "collect", "Print one collection as JSON without sending it");
  collect->add_flag("-p,--pretty", o.collect.Pretty, "Indent the JSON for reading");
  CLI::App* status = addCommand(
      app, "status",
      "Show whether corvanel runs (exit status 3 when not), its paths, last collection and "
      "sending, post counts, pause, each integration's result and why, and the software found "
      "here that could be monitored, with what to add on its side");
  status->add_flag("-j,--json", o.status.Json, "Print the status as one JSON object");
  CLI::App* check = addCommand(
      app, "check",
      "Run each named integration (default: each one set up) twice, a few seconds apart, and "
      "show the record it would send, its messages and why it fails; nothing is sent. Without "
      "names, also list the software found here that could be monitored");
  check->add_option("names", o.check.Names,
                    "Integrations to check, e.g. nginx redis (default: every one set up)");
  check->add_flag("-j,--json", o.check.Json, "Print the results as one JSON object");
}

// The parser's help for the root or for the command named after `help`.
int runHelp(const CLI::App& app, const std::string& target) {
  if (target.empty()) {
    // app.help() would describe the selected sub-command, which is `help` itself here.
    printOut(app.get_formatter()->make_help(&app, "corvanel", CLI::AppFormatMode::Normal));
    return 0;
  }
  // The empty filter lists the registered commands; without an argument the call would give just
  // those met on the command line, which is how dispatch uses it.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == target) {
      printOut(sub->help("corvanel"));
      return 0;
    }
  }
  // The parser accepts any word as help's argument, so an unknown name is noticed here and not as
  // a parse error.
  writeStderrLine("unknown command \"" + target + "\"; run 'corvanel help' to list the commands");
  return 1;
}

int dispatch(const CLI::App& app, const Options& o, const std::vector<std::string>& args) {
  const auto chosen = app.get_subcommands();
  if (o.rootVersion && chosen.empty()) return versionCmd(o.version);
  if (chosen.empty()) {
    printBanner();
    return 0;
  }
  const std::string& name = chosen.front()->get_name();
  if (name == "help") return runHelp(app, o.helpTarget);
  if (name == "version") return versionCmd(o.version);
  if (name == "register") return registerCmd(o.reg);
  if (name == "start") return startCmd(o.start);
  if (name == "pause") return pauseCmd(o.pause, args, chosen.front()->remaining());
  if (name == "unpause") return unpauseCmd();
  if (name == "discover") return discoverCmd();
  if (name == "integrate") return integrateCmd(o.integrate.Verbose);
  if (name == "integration-disable") return integrationDisableCmd();
  if (name == "test") return testCmd();
  if (name == "collect") return collectCmd(o.collect);
  if (name == "status") return statusCmd(o.status);
  if (name == "check") return checkCmd(o.check);
  if (name == "debug") return debugCmd() ? 0 : 1;
  if (name == "diagnosis") return diagnosis() ? 0 : 1;
  if (name == "unregister") return unregisterCmd(o.uninstall);
  return 0;
}

// The API key given after "-k" is visible to every local user in the process list while
// registration runs; once parsed it is blanked in place (the process's own command line).
void hideApiKeyInArguments(int argc, char** argv) {
  // Overwrites character by character up to the terminator, so the string keeps its length and
  // place: "abc" becomes "***".
  const auto blank = [](char* p) {
    for (; *p != '\0'; ++p) *p = '*';
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The key is a word of its own. Moving i onto it also keeps the key from being examined as an
    // option in the next round. The bound covers a trailing "-k" with nothing after it.
    if ((arg == "-k" || arg == "--key") && i + 1 < argc) {
      blank(argv[++i]);
    } else if (arg.starts_with("--key=")) {
      // Skips the six characters of "--key=", so "--key=abc" becomes "--key=***".
      blank(argv[i] + 6);
    } else if (arg.size() > 2 && arg.starts_with("-k")) {
      // The key is joined to the short option: "-kabc" becomes "-k***".
      blank(argv[i] + 2);
    }
  }
}

// The name is passed in because the root is recorded as "", although the parser knows it as
// "corvanel".
CommandDoc describe(const CLI::App& app, const std::string& name) {
  CommandDoc doc{name, app.get_description(), {}, {}};
  for (const CLI::Option* opt : app.get_options({})) {
    // A positional is recorded by name and description alone and must not reach the options, where
    // the generators would print it as a switch or a valued option.
    if (opt->get_positional()) {
      doc.positionals.push_back({opt->get_name(), opt->get_description()});
      continue;
    }
    OptionDoc o;
    // The parser stores names without dashes, so they are put back here. Just the first spelling
    // of each kind is documented.
    if (!opt->get_snames().empty()) o.shortName = "-" + opt->get_snames().front();
    if (!opt->get_lnames().empty()) o.longName = "--" + opt->get_lnames().front();
    // A switch leaves valueName empty, and that is how the generators tell it from an option that
    // takes a value.
    if (opt->get_type_size() != 0) o.valueName = opt->get_type_name();
    o.description = opt->get_description();
    o.required = opt->get_required();
    doc.options.push_back(std::move(o));
  }
  return doc;
}

// The root command with every command registered under it.
std::unique_ptr<CLI::App> makeParser(Options& options) {
  auto app = std::make_unique<CLI::App>("corvanel CLI", "corvanel");
  app->set_help_flag("-h,--help", kHelpUsage);
  app->add_flag("--version", options.rootVersion, "Show corvanel version (as the version command)");
  app->require_subcommand(0, 1);
  registerCommands(*app, options);
  return app;
}

// Edits that turn a into b, a swap of two neighbouring letters counting as one ("stauts").
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The refusal of a first word that names no command, with the nearest command's name; nullopt
// when the first word is an option or a command (the parser's own message then says more).
std::optional<std::string> unknownCommandLine(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || !app.get_subcommands().empty()) return std::nullopt;
  const std::string_view word = argv[1];
  if (word.starts_with('-')) return std::nullopt;
  std::string nearest;
  std::size_t best = SIZE_MAX;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == word) return std::nullopt;
    if (const std::size_t d = editDistance(word, sub->get_name()); d < best) {
      best = d;
      nearest = sub->get_name();
    }
  }
  return "unknown command '" + std::string(word) + "'; the nearest command is '" + nearest +
         "' (run 'corvanel help' to list the commands)";
}

}  // namespace

// Nothing is parsed here: the local Options exists because registration needs fields to bind to.
// The returned records hold their own copies of the texts and outlast it.
std::vector<CommandDoc> commandTable() {
  Options options;
  const auto app = makeParser(options);
  std::vector<CommandDoc> table{describe(*app, "")};
  for (const CLI::App* sub : app->get_subcommands({})) {
    table.push_back(describe(*sub, sub->get_name()));
  }
  return table;
}

// Each part is optional but the order week, day, hour, minute is fixed: "1w3m" matches, "3m1w"
// does not, and neither does "5", which lacks a unit. Empty text matches too, so callers that need
// a duration must test for that themselves.
bool isDurationText(std::string_view text) {
  // RE2: "$" is the end of the text (not before a final newline) and \d is ASCII only.
  static const RE2 kPattern(R"(^((\d+)[wW])?((\d+)[dD])?((\d+)[hH])?((\d+)[mM])?$)");
  return RE2::PartialMatch(text, kPattern);
}

std::string selectPauseDuration(std::string_view uValue, const std::vector<std::string>& args,
                                const std::vector<std::string>& words) {
  // A mistyped word ("2x", "1h30") or a second one ("1d 2h") must not become the open-ended
  // pause: it is refused as a malformed "-u" value would be.
  if (words.size() > 1) return "";
  if (words.size() == 1 && !isDurationText(words.front())) return "";
  if (!uValue.empty() && isDurationText(uValue)) return std::string(uValue);
  if (args.size() > 2 && isDurationText(args[2])) return args[2];
  if (uValue.empty()) return "832w";
  return "";
}

int runMain(int argc, char** argv) {
  // A peer closing a pipe or socket must show up as a write error, not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  settings() = settingsFromEnvironment(processEnvironment());
  if (int rc = runStartupStep(settings()); rc != 0) return rc;

  if (const auto marker = processEnvironment()(kDaemonMarker); marker && *marker == "1") {
    return runDaemonProcess(std::vector<std::string>(argv, argv + argc));
  }

  std::vector<std::string> args(argv, argv + argc);
  Options options;
  const auto parser = makeParser(options);
  CLI::App& app = *parser;

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    printOut(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    if (const auto line = unknownCommandLine(app, argc, argv)) {
      writeStderrLine("corvanel: " + *line);
      return 1;
    }
    std::string message = e.what();
    for (char& c : message) {
      if (c == '\n') c = ' ';
    }
    writeStderrLine("corvanel: " + message);
    return 1;
  }
  if (app.got_subcommand("register")) hideApiKeyInArguments(argc, argv);
  return dispatch(app, options, args);
}

}  // namespace corvanel
