// The generated manual page and bash completion against the command table they come from: man
// renders the page without warnings and shows every command and option with its text, and the
// completion function offers exactly each command's options.
#include "app/command_docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs of blanks and line ends as one blank: the page wraps text wherever it likes.
std::string squeeze(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

const CommandDoc& command(const std::vector<CommandDoc>& table, std::string_view name) {
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const CommandDoc& c) { return c.name == name; });
  EXPECT_NE(it, table.end()) << name;
  return *it;
}

std::set<std::string> optionNames(const CommandDoc& c) {
  std::set<std::string> names;
  for (const OptionDoc& o : c.options) {
    if (!o.shortName.empty()) names.insert(o.shortName);
    if (!o.longName.empty()) names.insert(o.longName);
  }
  return names;
}

std::set<std::string> commandNames(const std::vector<CommandDoc>& table) {
  std::set<std::string> names;
  for (const CommandDoc& c : table) {
    if (!c.name.empty()) names.insert(c.name);
  }
  return names;
}

TEST(CommandTable, DescribesTheParsersCommandsAndOptions) {
  const auto table = commandTable();
  ASSERT_GE(table.size(), 15u);
  EXPECT_EQ(table.front().name, "");
  EXPECT_EQ(table[1].name, "help");
  ASSERT_EQ(command(table, "help").positionals.size(), 1u);
  EXPECT_EQ(command(table, "help").positionals[0].name, "command");

  const auto& options = command(table, "register").options;
  const auto key = std::find_if(options.begin(), options.end(),
                                [](const OptionDoc& o) { return o.longName == "--key"; });
  ASSERT_NE(key, options.end());
  EXPECT_EQ(key->shortName, "-k");
  EXPECT_EQ(key->valueName, "TEXT");
  EXPECT_TRUE(key->required);
  // A switch takes no value; every command carries the help switch.
  EXPECT_EQ(optionNames(command(table, "unpause")), (std::set<std::string>{"-h", "--help"}));
  for (const OptionDoc& o : command(table, "start").options) {
    EXPECT_EQ(o.valueName.empty(), o.longName != "--log_rotation" && o.longName != "--log_file")
        << o.longName;
  }
}

TEST(ManPage, RendersWithoutWarningsAndShowsEveryCommandAndOption) {
  const auto result =
      testing::runProgram({"/usr/bin/man", "--warnings", "-l", CORVANEL_MAN_PAGE},
                          {{"PATH", "/usr/bin:/bin"}, {"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  // Options must read as ASCII hyphens to be copied into a shell.
  EXPECT_TRUE(std::all_of(result.out.begin(), result.out.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const std::string page = squeeze(result.out);
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "ENVIRONMENT", "FILES",
                              "EXIT STATUS", "SEE ALSO"}) {
    EXPECT_THAT(result.out, HasSubstr("\n" + std::string(section) + "\n"));
  }
  for (const CommandDoc& c : commandTable()) {
    if (!c.name.empty()) {
      EXPECT_THAT(page, HasSubstr(" " + c.name + " " + squeeze(c.description)));
      EXPECT_THAT(page, HasSubstr("corvanel " + c.name + " "));
    }
    for (const OptionDoc& o : c.options) {
      std::string term = o.shortName;
      if (!o.longName.empty()) term += (term.empty() ? "" : ", ") + o.longName;
      if (!o.valueName.empty()) term += " " + o.valueName;
      EXPECT_THAT(page, HasSubstr(" " + term + " " + squeeze(o.description)))
          << c.name << " " << term;
    }
  }
}

// The words the completion function offers for the command line words (the last one is the
// word being completed).
std::set<std::string> complete(const std::vector<std::string>& words) {
  std::ostringstream script;
  script << "source '" << CORVANEL_COMPLETION << "' || exit 9\nCOMP_WORDS=(";
  for (const std::string& w : words) script << "'" << w << "' ";
  script << ")\nCOMP_CWORD=" << words.size() - 1
         << "\n_corvanel\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const auto result =
      testing::runProgram({"/bin/bash", "--norc", "-c", script.str()}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.err, IsEmpty());
  std::set<std::string> offered;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST(BashCompletion, OffersCommandsThenThatCommandsOptions) {
  const auto table = commandTable();
  EXPECT_EQ(complete({"corvanel", ""}), commandNames(table));
  EXPECT_EQ(complete({"corvanel", "-"}), optionNames(table.front()));
  EXPECT_EQ(complete({"corvanel", "help", ""}), commandNames(table));
  for (const CommandDoc& c : table) {
    if (c.name.empty()) continue;
    EXPECT_EQ(complete({"corvanel", c.name, "-"}), optionNames(c)) << c.name;
  }
}

TEST(BashCompletion, CompletesPrefixesAndLeavesValuesAlone) {
  EXPECT_EQ(complete({"corvanel", "un"}), (std::set<std::string>{"unpause", "unregister"}));
  // Words after the command (an option's value included) do not change the command.
  EXPECT_EQ(complete({"corvanel", "register", "-k", "KEY", "--module_p"}),
            (std::set<std::string>{"--module_ping", "--module_pop3"}));
  EXPECT_EQ(complete({"corvanel", "-h", "vers"}), (std::set<std::string>{"version"}));
  // The value of an option is left to bash's default completion.
  EXPECT_THAT(complete({"corvanel", "start", "-l", ""}), IsEmpty());
  EXPECT_THAT(complete({"corvanel", "register", "--key", "-"}), IsEmpty());
  EXPECT_THAT(complete({"corvanel", "nosuch", "-"}), IsEmpty());
}

}  // namespace
}  // namespace corvanel
