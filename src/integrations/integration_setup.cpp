// The common setup dialogue. Answers only ever become values in the config file; the writer
// refuses values it could not read back unchanged.
#include "integrations/integration_setup.h"

#include "base/console.h"
#include "base/kv_file.h"
#include "base/redact.h"
#include "base/terminal.h"
#include "base/unicode.h"
#include "integrations/kit.h"

namespace corvanel {
namespace {

// Takes a setup from its prompts to the written files. askSetupQuestions gathers the answers, the
// caller builds a config from them, and runSetupSteps shows it, tests it, prints privilege advice
// and writes the config file, then the storage file. A failing step prints its reason and ends the
// run with false, so neither file is written unless the test passed. runOnOffSetup takes the same
// path without questions.
void showConfig(const SetupSteps& d) {
  if (!isVerbose()) return;
  FieldList fields;
  // A typed config with no values function of its own gives an empty list, so the shorter of the
  // two lists ends the loop.
  for (std::size_t i = 0; i < d.config.keys.size() && i < d.values.size(); ++i) {
    // The key must match whole here, while askSetupQuestions looks for it inside the prompt, so
    // hiddenKey has to satisfy both.
    if (d.config.keys[i] == d.hiddenKey) continue;
    // A status URL may carry user:password.
    fields.emplace_back(keyToFieldName(d.config.keys[i]), redactUrlCredentials(d.values[i]));
  }
  verboseLine("config:");
  simpleFmtPrintlnWithTimeVerbose(fields);
}

}  // namespace

namespace {

std::optional<std::string> answerOf(std::optional<std::string> line) {
  if (!line) {
    printOut("invalid input\n");
    return std::nullopt;
  }
  // A blank line is a valid answer and comes back as "", which lets toConfig fill in a default.
  return std::string(trimSpace(*line));
}

}  // namespace

std::string statusPageCheck(const FieldValues& config) { return httpWaitText(config.at(0)); }

std::optional<std::string> readSetupAnswer(std::string_view prompt) {
  printOut(prompt);
  return answerOf(readStdinLine());
}

std::optional<std::string> readSetupSecret(std::string_view prompt) {
  printOut(prompt);
  return answerOf(readStdinSecretLine());
}

std::optional<std::vector<std::string>> askSetupQuestions(const std::vector<std::string>& prompts,
                                                          std::string_view hiddenKey) {
  std::vector<std::string> answers;
  for (const std::string& prompt : prompts) {
    // The hidden field's prompt names it ("enter mysql password: ").
    const bool secret = !hiddenKey.empty() && prompt.find(hiddenKey) != std::string::npos;
    auto answer = secret ? readSetupSecret(prompt) : readSetupAnswer(prompt);
    // Earlier answers are dropped too, so toConfig can count on one answer per prompt.
    if (!answer) return std::nullopt;
    answers.push_back(std::move(*answer));
  }
  return answers;
}

bool runSetupSteps(const SetupSteps& d) {
  showConfig(d);

  if (!d.checking.empty()) noteWaitOnTerminal("checking " + d.checking + "\u2026");
  const TestOutcome outcome = d.test();
  verboseLine("result:");
  verboseLine(outcome.ok ? "true" : "false");
  if (!d.messageOnlyOnFailure || !outcome.ok) printOut(outcome.message + "\n");
  if (!outcome.ok) {
    if (d.failedTestSaysSetupFailed) printOut("integration setup failed\n");
    return false;
  }
  if (d.privileges) {
    for (const std::string& line : d.privileges()) printOut(line + "\n");
  }

  if (Status written = d.write(); !written) {
    printOut("could not update config file: " + written.error().message + "\n");
    printOut("integration setup failed\n");
    return false;
  }
  // The config file is already written at this point and stays in place when the storage write
  // fails.
  if (d.storage) {
    if (Status written = writeIntegrationStorage(*d.storage, d.initialStorage); !written) {
      printOut("could not update storage file: " + written.error().message + "\n");
      printOut("integration setup failed\n");
      return false;
    }
  }
  printOut("integration setup was successful and config file updated\n");
  return true;
}

bool runOnOffSetup(std::string_view configFile, std::function<TestOutcome()> test,
                   bool messageOnlyOnFailure) {
  SetupDialogue<> d;
  d.toConfig = [](const std::vector<std::string>&) { return FieldValues{"true"}; };
  d.config = {configFile, kEnabledKeys};
  // Capturing the parameter by reference holds because runSetupDialogue finishes before this
  // function returns.
  d.test = [&test](const FieldValues&) { return test(); };
  d.messageOnlyOnFailure = messageOnlyOnFailure;
  return runSetupDialogue(d);
}

}  // namespace corvanel
