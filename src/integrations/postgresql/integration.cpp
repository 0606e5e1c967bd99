// PostgreSQL setup: four answers kept as typed (the port lower-cased), then a choice of SSL mode;
// the connection test must pass before anything is written.
#include "integrations/postgresql/integration.h"

#include "base/console.h"
#include "base/unicode.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/postgresql/postgresql.h"
#include "integrations/postgresql/privileges.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integratePostgresql(const CollectionContext&) {
  std::vector<std::string> answers;
  for (const char* prompt : {"enter postgresql host: ", "enter postgresql port: ",
                             "enter postgresql user: ", "enter postgresql password: "}) {
    const bool secret = std::string_view(prompt).find("password") != std::string_view::npos;
    auto answer = secret ? readSetupSecret(prompt) : readSetupAnswer(prompt);
    if (!answer) return false;
    answers.push_back(std::move(*answer));
  }
  answers[1] = std::string(trimSpace(asciiLower(answers[1])));
  printOut("Select SSL mode\n1) disable\n2) require\n");
  const auto mode = readSetupAnswer("SSL mode: ");
  if (!mode) return false;
  if (*mode == "1") {
    answers.push_back("disable");
  } else if (*mode == "2") {
    answers.push_back("require");
  } else {
    printOut("invalid input\n");
    return false;
  }

  // The answers are all in; the dialogue only turns them into the config values.
  SetupDialogue d;
  d.toConfig = [&answers](const std::vector<std::string>&) { return FieldValues(answers); };
  d.config = kPostgresqlConfigFile;
  d.hiddenKey = "password";
  d.checking = [](const FieldValues& c) {
    // An empty host is "localhost" over TCP, as the connection makes it.
    const std::string host = c.at(0).empty() ? "localhost" : c.at(0);
    return host + ":" + c.at(1) + " (up to " + std::to_string(kPostgresqlTimeoutSeconds) + " s)";
  };
  d.test = [](const FieldValues& c) {
    return testPostgresqlConnection(c.at(0), c.at(1), c.at(2), c.at(3), c.at(4));
  };
  d.privileges = [](const FieldValues& c) {
    return privilegeAdviceLines(
        checkPostgresqlPrivileges(PostgresqlConfig{c.at(0), c.at(1), c.at(2), c.at(3), c.at(4)}));
  };
  d.storage = kPostgresqlStorageFile;
  d.initialStorage = FieldValues(9, "0");
  return runSetupDialogue(d);
}

namespace {
TestOutcome postgresqlQuickTest(const CollectionContext&, const IntegrationConfig& c) {
  return testPostgresqlConnection(configValue(c, "Host"), configValue(c, "Port"),
                                  configValue(c, "User"), configValue(c, "Password"),
                                  configValue(c, "Sslmode"));
}
void collectPostgresql(const CollectionContext& ctx, const IntegrationConfig& c, Data& data) {
  data.Postgresql = getPostgresqlStatistics(ctx, configValue(c, "Host"), configValue(c, "Port"),
                                            configValue(c, "User"), configValue(c, "Password"),
                                            configValue(c, "Sslmode"));
}
}  // namespace

constexpr IntegrationRow kPostgresqlIntegration{.statusName = "Postgresql",
                                                .menuNumber = 12,
                                                .menuLabel = "PostgreSQL",
                                                .shortName = "postgresql",
                                                .configFile = postgresqlIntegrationConfigFile,
                                                .presence = Presence::SoftwareListed,
                                                .names = {"postgres"},
                                                .quickTest = postgresqlQuickTest,
                                                .collect = collectPostgresql,
                                                .setup = integratePostgresql,
                                                .serverHint = kPostgresqlServerHint};

}  // namespace corvanel
