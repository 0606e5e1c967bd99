// The setup dialogue every integration follows: questions on standard input, the answers turned
// into config values, the integration's full test, then the config file and, for rate
// integrations, the storage file with its initial values.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "integrations/integration_files.h"
#include "integrations/integration_row.h"

namespace corvanel {

// The dialogue's steps after the questions, with the integration's config already made from the
// answers; runSetupDialogue fills them from a SetupDialogue.
struct SetupSteps {
  IntegrationFile config;
  FieldValues values;  // config's values, for the verbose "config:" line
  std::string_view hiddenKey;
  std::function<TestOutcome()> test;
  std::string checking;
  std::function<std::vector<std::string>()> privileges;
  std::function<Status()> write;
  bool messageOnlyOnFailure = false;
  bool failedTestSaysSetupFailed = false;
  std::optional<IntegrationFile> storage;
  FieldValues initialStorage;
};

// The questions in order; nullopt when the input ended first. The prompt that names hiddenKey
// is answered without echo on a terminal.
std::optional<std::vector<std::string>> askSetupQuestions(const std::vector<std::string>& prompts,
                                                          std::string_view hiddenKey);

// Shows the config (verbose), runs the test, prints its lines and writes the files.
bool runSetupSteps(const SetupSteps& steps);

template <class Config>
FieldValues identityValues(const Config& c) {
  if constexpr (std::is_same_v<Config, FieldValues>) {
    return c;
  } else {
    return {};
  }
}

// Config: the integration's typed config (FieldValues for one without a struct).
template <class Config = FieldValues>
struct SetupDialogue {
  // Asked in order, each without a line end.
  std::vector<std::string> prompts;
  // Turns the trimmed answers (one per prompt) into the config.
  std::function<Config(const std::vector<std::string>& answers)> toConfig;
  IntegrationFile config;
  // The config's values in the order of config.keys, for the verbose "config:" line.
  std::function<FieldValues(const Config&)> values = identityValues<Config>;
  // The config file's writer; unset: the common writer with `values`.
  std::function<Status(const Config&)> write;
  // The key of a field left out of the verbose "config:" line (a password); empty for none.
  // The prompt that names it is answered without echo on a terminal.
  std::string_view hiddenKey;
  // The full test of the integration.
  std::function<TestOutcome(const Config& config)> test;
  // What the test waits for and for how long at most ("http://127.0.0.1/nginx_status (up to
  // 10 s)"), noted on a terminal before it runs; unset for a test that answers at once.
  std::function<std::string(const Config& config)> checking;
  // Lines printed after a passed test's message: what the account lacks for the collector and
  // how to grant it. Advisory: the setup goes on whatever they say.
  std::function<std::vector<std::string>(const Config& config)> privileges;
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
// `checking` for a test that fetches the status page at config.Uri once.
template <class Config>
std::string uriPageCheck(const Config& config) {
  return statusPageCheck({config.Uri});
}

// The whole dialogue; all output on standard output. True when the test passed and the files
// were written.
template <class Config>
bool runSetupDialogue(const SetupDialogue<Config>& d) {
  auto answers = askSetupQuestions(d.prompts, d.hiddenKey);
  if (!answers) return false;
  const Config config = d.toConfig(*answers);
  SetupSteps steps;
  steps.config = d.config;
  if (d.values) steps.values = d.values(config);
  steps.hiddenKey = d.hiddenKey;
  steps.test = [&] { return d.test(config); };
  if (d.checking) steps.checking = d.checking(config);
  if (d.privileges) steps.privileges = [&] { return d.privileges(config); };
  steps.write = [&] {
    return d.write ? d.write(config) : writeIntegrationConfig(d.config, steps.values);
  };
  steps.messageOnlyOnFailure = d.messageOnlyOnFailure;
  steps.failedTestSaysSetupFailed = d.failedTestSaysSetupFailed;
  steps.storage = d.storage;
  steps.initialStorage = d.initialStorage;
  return runSetupSteps(steps);
}

// The dialogue of an on/off integration: no questions, `Enabled` "true" once test passes.
bool runOnOffSetup(std::string_view configFile, std::function<TestOutcome()> test,
                   bool messageOnlyOnFailure = false);

}  // namespace corvanel
