// The setup dialogue every integration follows: questions on standard input, the answers turned
// into config values, the integration's full test, then the config file and, for rate
// integrations, the storage file with its initial values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/integration_files.h"
#include "integrations/integration_row.h"

namespace corvanel {

struct SetupDialogue {
  // Asked in order, each without a line end.
  std::vector<std::string> prompts;
  // Turns the trimmed answers (one per prompt) into the config values in declared order.
  std::function<FieldValues(const std::vector<std::string>& answers)> toConfig;
  IntegrationFile config;
  // The key of a field left out of the verbose "config:" line (a password); empty for none.
  // The prompt that names it is answered without echo on a terminal.
  std::string_view hiddenKey;
  // The full test of the integration.
  std::function<TestOutcome(const FieldValues& config)> test;
  // What the test waits for and for how long at most ("http://127.0.0.1/nginx_status (up to
  // 10 s)"), noted on a terminal before it runs; unset for a test that answers at once.
  std::function<std::string(const FieldValues& config)> checking;
  // Lines printed after a passed test's message: what the account lacks for the collector and
  // how to grant it. Advisory: the setup goes on whatever they say.
  std::function<std::vector<std::string>(const FieldValues& config)> privileges;
  // Whether the test's message is printed only when the test failed.
  bool messageOnlyOnFailure = false;
  // Whether a failed test is followed by "integration setup failed".
  bool failedTestSaysSetupFailed = false;
  // The storage file and its initial values, for integrations that keep one.
  std::optional<IntegrationFile> storage;
  FieldValues initialStorage;
};

// Prints prompt and reads one line from standard input, trimmed at both ends (case kept).
// nullopt, after printing "invalid input", when the input ends before a line end.
std::optional<std::string> readSetupAnswer(std::string_view prompt);
// readSetupAnswer for a password: not echoed when standard input is a terminal.
std::optional<std::string> readSetupSecret(std::string_view prompt);

// `checking` for a test that fetches the status page at the first config value once.
std::string statusPageCheck(const FieldValues& config);

// The whole dialogue; all output on standard output. True when the test passed and the files
// were written.
bool runSetupDialogue(const SetupDialogue& dialogue);

// The dialogue of an on/off integration: no questions, `Enabled` "true" once test passes.
bool runOnOffSetup(std::string_view configFile, std::function<TestOutcome()> test,
                   bool messageOnlyOnFailure = false);

}  // namespace corvanel
