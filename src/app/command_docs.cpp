// Generated documentation: the manual page and the bash completion script, both from the
// command table. The prose sections describe the fixed paths and variables of Settings.
#include "app/command_docs.h"

#include <algorithm>

#include "app/log_file.h"
#include "base/settings.h"

namespace corvanel {
namespace {

// Text as roff shows it literally: backslashes and hyphens escaped (an unescaped "-" may be
// typeset as a hyphen that cannot be pasted into a shell), and a leading "." or "'" kept from
// being read as a request.
std::string roff(std::string_view text) {
  std::string out;
  // Only the first character is tested, so a text passed here must not hold a line break followed
  // by a dot or a quote. "\&" prints nothing: ".YYYYMMDD" becomes "\&.YYYYMMDD" and is set as
  // plain text.
  if (text.starts_with('.') || text.starts_with('\'')) out += "\\&";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// The text must come in unescaped, since roff() runs here: "-k" gives "\fB\-k\fR", while text
// escaped beforehand would show its backslashes on the page.
std::string bold(std::string_view text) { return "\\fB" + roff(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff(text) + "\\fR"; }

// "-k, --key TEXT" in roff.
std::string optionTerm(const OptionDoc& o) {
  std::string term;
  if (!o.shortName.empty()) term += bold(o.shortName);
  // The comma depends on what the term already holds, so an option with only a long name starts
  // directly with that name.
  if (!o.longName.empty()) term += (term.empty() ? "" : ", ") + bold(o.longName);
  if (!o.valueName.empty()) term += " " + italic(o.valueName);
  return term;
}

std::string optionParagraph(const OptionDoc& o) {
  std::string description = o.description;
  // The "--key" text of register already ends in "(required)" and is left alone. The search is
  // case-sensitive and matches the word anywhere in the description.
  if (o.required && description.find("required") == std::string::npos) {
    description += " (required)";
  }
  // .TP takes the next line as the tag and what follows as its indented text, so the term has to
  // stay on one line.
  return ".TP\n" + optionTerm(o) + "\n" + roff(description) + "\n";
}

// "register -k TEXT [options]" for the command's synopsis line.
std::string usageLine(const CommandDoc& c) {
  // Required options are spelled out, by short name where there is one, and the others shrink to a
  // single "[options]". Register requires only its key, which gives "corvanel register -k TEXT
  // [options]". ArgumentDoc carries no required mark, so positionals are always bracketed.
  std::string line = bold("corvanel") + " " + bold(c.name);
  for (const OptionDoc& o : c.options) {
    if (!o.required) continue;
    line += " " + bold(o.shortName.empty() ? o.longName : o.shortName);
    if (!o.valueName.empty()) line += " " + italic(o.valueName);
  }
  const bool hasOptional = std::any_of(c.options.begin(), c.options.end(),
                                       [](const OptionDoc& o) { return !o.required; });
  if (hasOptional) line += " [" + italic("options") + "]";
  for (const ArgumentDoc& p : c.positionals) line += " [" + italic(p.name) + "]";
  return line;
}

// Explicit ASCII ranges keep the answer independent of the locale. The hyphen is allowed anywhere
// because option names arrive with their dashes; blanks, quotes, "$", "|" and "*" fail, as they
// would change the meaning of the generated script.
bool isShellWord(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string renderManPage(const std::vector<CommandDoc>& table, std::string_view version) {
  // A default-constructed Settings, not the live settings() that runMain fills from the
  // environment, so the page does not take on the paths of the process that renders it.
  const Settings defaults;
  std::string m;
  // The date argument of .TH is empty, so nothing in the page depends on the day it was made.
  m += ".TH CORVANEL 1 \"\" \"corvanel " + roff(version) + "\" \"User Commands\"\n";
  // Hyphenation and right justification are switched off, so long option names and paths are not
  // split by an added hyphen or stretched apart.
  m += ".nh\n.ad l\n";
  m += ".SH NAME\ncorvanel \\- Velmoria server\\-monitoring agent\n";

  m += ".SH SYNOPSIS\n";
  for (const CommandDoc& c : table) {
    if (c.name.empty()) {
      // Without .br the formatter would fill the synopsis lines together into one paragraph.
      m += bold("corvanel") + " [" + bold("-h") + "]\n.br\n";
      continue;
    }
    m += usageLine(c) + "\n.br\n";
  }

  m += ".SH DESCRIPTION\n";
  m += roff(
           "corvanel collects the statistics of this host and of the server software integrated "
           "with it, and posts them to the Velmoria monitoring service once a minute. A server "
           "is added to an account with the register command; the agent then runs as a daemon, "
           "usually started by the service manager as corvanel.service, which runs \"corvanel "
           "start -d\".") +
       "\n.PP\n" +
       roff(
           "Every command first reads the configuration file and creates the log and "
           "configuration folders when they are missing, so most commands need root.") +
       "\n";

  m += ".SH COMMANDS\n";
  for (const CommandDoc& c : table) {
    if (c.name.empty()) {
      m += ".SS " + roff("corvanel (no command)") + "\n";
      m += roff("Prints the version and how to get help.") + "\n";
    } else {
      m += ".SS " + roff(c.name) + "\n";
      m += roff(c.description) + "\n";
    }
    for (const ArgumentDoc& p : c.positionals) {
      m += ".TP\n" + italic(p.name) + "\n" + roff(p.description) + "\n";
    }
    for (const OptionDoc& o : c.options) m += optionParagraph(o);
  }

  m += ".SH ENVIRONMENT\n";
  // The descriptions passed here are written by hand; a change in how a variable is read has to be
  // repeated in its text.
  const auto env = [&](std::string_view name, std::string_view text) {
    m += ".TP\n" + bold(name) + "\n" + roff(text) + "\n";
  };
  env("corvanel_core_url",
      "Base URL of the monitoring service's API, ending in \"/\"; used when no development "
      "environment is selected.");
  env("corvanel_app_env",
      "\"dev\" or \"localRemote\" select a development environment: paths come from "
      "CORVANEL_DEV_HOME and requests go to a development service.");
  env("corvanel_dev_env", "\"docker\" selects the container development service.");
  env("CORVANEL_DEV_HOME",
      "Folder holding the configuration, local storage, pid file and log in a development "
      "environment.");
  env("CORVANEL_DEV_CORE_HOST",
      "host[:port] that replaces the host of the selected development service.");
  env("http_proxy, https_proxy, no_proxy", "Proxy settings of the HTTP client.");

  m += ".SH FILES\n";
  const auto file = [&](const std::string& path, std::string_view text) {
    m += ".TP\n" + italic(path) + "\n" + roff(text) + "\n";
  };
  // The paths are joined by plain concatenation, so the folder settings must bring their own
  // trailing slash.
  file(defaults.configFilePath + defaults.configFile,
       "The configuration: the server's identity at the service and the agent's settings.");
  file(defaults.integrationsPath + "integrations/",
       "Configuration files of the integrations set up with the integrate command.");
  file(defaults.localStoragePath, "Counters kept between collections.");
  file(defaults.runtimePath,
       "The running agent's status file (status.json) and its post counters, emptied at every "
       "start.");
  // The shift by 20 turns bytes into whole MiB and drops the remainder: 52428800 would print as
  // 50, and anything under 1 MiB as 0.
  file(defaults.logFile,
       "The daemon's log (or the log_file of the configuration). It is rotated every day (every "
       "N days with start -r N) into files named after the date (" +
           defaults.logFile +
           ".YYYYMMDD), which are deleted after seven days. A log that reaches " +
           std::to_string(kLogSizeLimit >> 20) + " MiB, or a file system with less than " +
           std::to_string(kLogFreeSpaceFloor >> 20) +
           " MiB free, stops the writing until the next rotation or until space is back.");
  file(defaults.pidFile, "Process id of the running daemon, locked while it runs.");

  m += ".SH EXIT STATUS\n";
  // The bold "status" is joined between two roff() calls because roff() would escape the
  // backslashes of its font codes and print them as text.
  m += roff(
           "0 when the command did what was asked. 1 when its outcome is a failure, with the "
           "same message as ever: a refused or unreachable registration, a pause, unpause, "
           "discovery or unregistration the service did not take (or a malformed pause "
           "duration), a test or debug post that was not sent, an integration setup that "
           "failed or got an invalid answer, disabling an integration that is not enabled, a "
           "diagnosis with a [FAILED] line; also when start-up failed (the log or "
           "configuration folder cannot be created, the configuration cannot be read), the "
           "command line was refused (an unknown command or option, a missing required "
           "option), or the daemon could not be started. Declining the unregister question is "
           "no failure. ") +
       bold("status") +
       roff(
           " exits 0 when the agent runs, 3 when it does not (the init scripts' convention for "
           "a program that is not running, also when its status file cannot be used), and 1 "
           "when the agent runs but its status file cannot be used.") +
       "\n";

  m += ".SH SEE ALSO\n";
  m += bold("systemctl") + "(1), " + bold("systemd.service") + "(5)\n";
  return m;
}

Result<std::string> renderBashCompletion(const std::vector<CommandDoc>& table) {
  // Every name goes into the script unquoted: refuse anything but plain word characters.
  for (const CommandDoc& c : table) {
    // The root's empty name is let through because it is written as the quoted pattern "" further
    // down. All checks run before any script text is built, so a refused table yields an error and
    // no partial script.
    if (!c.name.empty() && !isShellWord(c.name)) return fail("command name " + c.name);
    for (const OptionDoc& o : c.options) {
      for (const std::string& n : {o.shortName, o.longName}) {
        if (!n.empty() && !isShellWord(n)) return fail("option name " + n + " of " + c.name);
      }
    }
  }

  std::vector<std::string> commands;
  for (const CommandDoc& c : table) {
    if (!c.name.empty()) commands.push_back(c.name);
  }
  const auto names = [](const CommandDoc& c, bool withValue) {
    std::vector<std::string> out;
    for (const OptionDoc& o : c.options) {
      // Keeps the options on one side of the split: for "-k" with value "TEXT", empty() is false,
      // so it is skipped when withValue is false and kept when it is true.
      if (o.valueName.empty() == withValue) continue;
      for (const std::string& n : {o.shortName, o.longName}) {
        if (!n.empty()) out.push_back(n);
      }
    }
    return out;
  };

  std::string s;
  s += "# bash completion for corvanel, generated from its command table.\n";
  s += "_corvanel() {\n";
  s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n";
  // At index 0 there is no word before the current one, and prev stays empty.
  s += "    [ \"$COMP_CWORD\" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  s += "    local commands=\"" + join(commands) + "\"\n";
  s += "    local cmd= i\n";
  // The first word without a dash is the command. The loop stops before the word being typed, so
  // "corvanel sta" still has an empty cmd and gets command names offered. A root option that took
  // a value would have that value mistaken for the command.
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        case ${COMP_WORDS[i]} in\n";
  s += "            -*) ;;\n";
  s += "            *) cmd=${COMP_WORDS[i]}; break ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    local words=\n";
  s += "    case $cmd in\n";
  for (const CommandDoc& c : table) {
    const std::vector<std::string> valued = names(c, true);
    const std::vector<std::string> switches = names(c, false);
    std::vector<std::string> all = switches;
    all.insert(all.end(), valued.begin(), valued.end());
    s += "        " + (c.name.empty() ? std::string("\"\"") : c.name) + ")\n";
    // A command with no valued option gets no such case, since an empty pattern would be a syntax
    // error in bash. For "-k" and "--key" the pattern is "-k|--key". The early return keeps the
    // compgen line at the end from offering option names where a value belongs.
    if (!valued.empty()) {
      std::string pattern;
      for (const std::string& n : valued) pattern += (pattern.empty() ? "" : "|") + n;
      // An option's value: let bash complete file names (a log file's path, say).
      s += "            case $prev in " + pattern +
           ") compopt -o default 2>/dev/null; COMPREPLY=(); return 0 ;; esac\n";
    }
    // The root's first word, and an argument naming a command (help's), is a command.
    const bool namesCommand = std::any_of(c.positionals.begin(), c.positionals.end(),
                                          [](const ArgumentDoc& a) { return a.name == "command"; });
    if (c.name.empty() || namesCommand) {
      s += "            if [[ $cur == -* ]]; then words=\"" + join(all) +
           "\"; else words=$commands; fi\n";
    } else {
      s += "            words=\"" + join(all) + "\"\n";
    }
    s += "            ;;\n";
  }
  // This branch has to stay last, as bash takes the first pattern that matches. After an unknown
  // command nothing is offered.
  s += "        *) return 0 ;;\n";
  s += "    esac\n";
  // compgen splits the list at blanks and keeps the words that begin with the current one. The
  // "--" stops it from reading a current word such as "--ke" as an option of its own.
  s += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "}\n";
  s += "complete -F _corvanel corvanel\n";
  return s;
}

}  // namespace corvanel
