// PostgreSQL setup: four answers kept as typed (the port lower-cased), then a choice of SSL mode;
// the connection test must pass before anything is written.
#include "integrations/postgresql/integration.h"

#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/unicode.h"
#include "integrations/integration_setup.h"
#include "integrations/postgresql/postgresql.h"
#include "integrations/postgresql/privileges.h"
#include "integrations/server_hints.h"

namespace corvanel {
namespace {

// Connects PostgreSQL to the shared integration machinery and runs its setup questions. Two small
// adapters drop the context argument that the connection test and the privilege check have no use
// for, and kParts joins them with the config reader and the collector. integratePostgresql fills a
// config from the answers, then hands it with its callbacks to runSetupDialogue. The row at the
// end ties the bound parts and the setup function to the menu entry.
TestOutcome postgresqlQuickTest(const CollectionContext&, const PostgresqlConfig& config) {
  return testPostgresqlConnection(config);
}

PrivilegeCheck postgresqlPrivileges(const CollectionContext&, const PostgresqlConfig& config) {
  return checkPostgresqlPrivileges(config);
}

// Has to be a constant expression, because bindUnit takes it as a template argument.
constexpr IntegrationParts<PostgresqlConfig, Postgresql> kParts{.read = parsePostgresqlConfigFile,
                                                                .quickTest = postgresqlQuickTest,
                                                                .collect = getPostgresqlStatistics,
                                                                .privileges = postgresqlPrivileges};

}  // namespace

// Returns false when an answer cannot be read or the SSL choice is invalid, before the dialogue is
// started; otherwise the result is the dialogue's.
bool integratePostgresql(const CollectionContext& ctx) {
  PostgresqlConfig config;
  const std::pair<const char*, std::string*> questions[] = {
      {"enter postgresql host: ", &config.Host},
      {"enter postgresql port: ", &config.Port},
      {"enter postgresql user: ", &config.User},
      {"enter postgresql password: ", &config.Password}};
  for (const auto& [prompt, field] : questions) {
    // The password is recognised by the address of its field, so the questions can be reordered
    // without changing which one is read as a secret.
    auto answer = field == &config.Password ? readSetupSecret(prompt) : readSetupAnswer(prompt);
    if (!answer) return false;
    *field = std::move(*answer);
  }
  // Surrounding blanks go too, so " 5432 " becomes "5432". Nothing here checks that the port is a
  // number.
  config.Port = std::string(trimSpace(asciiLower(config.Port)));
  printOut("Select SSL mode\n1) disable\n2) require\n");
  const auto mode = readSetupAnswer("SSL mode: ");
  if (!mode) return false;
  // Only the menu number counts: typing "require" ends the setup as invalid input.
  if (*mode == "1") {
    config.Sslmode = "disable";
  } else if (*mode == "2") {
    config.Sslmode = "require";
  } else {
    printOut("invalid input\n");
    return false;
  }

  // The answers are all in; the dialogue only takes the config made from them.
  SetupDialogue<PostgresqlConfig> d;
  // Ignores the answers it is passed and returns a copy of the config. The capture by reference
  // holds because the dialogue runs before this function returns.
  d.toConfig = [&config](const std::vector<std::string>&) { return config; };
  d.config = kPostgresqlConfigFile;
  d.values = postgresqlConfigValues;
  d.write = updatePostgresqlConfigFile;
  d.hiddenKey = "password";
  d.checking = [](const PostgresqlConfig& c) {
    // An empty host is "localhost" over TCP, as the connection makes it.
    const std::string host = c.Host.empty() ? "localhost" : c.Host;
    // With an empty host and port 5432 this starts "localhost:5432 (up to ".
    return host + ":" + c.Port + " (up to " + std::to_string(kPostgresqlTimeoutSeconds) + " s)";
  };
  d.test = testPostgresqlConnection;
  d.privileges = [&ctx](const PostgresqlConfig& c) {
    return privilegeAdviceLines(postgresqlPrivileges(ctx, c));
  };
  d.storage = kPostgresqlStorageFile;
  d.initialStorage = FieldValues(9, "0");
  return runSetupDialogue(d);
}

// Designated initialisers must keep the order in which IntegrationRow declares its members.
constexpr IntegrationRow kPostgresqlIntegration{.statusName = "Postgresql",
                                                .menuNumber = 12,
                                                .menuLabel = "PostgreSQL",
                                                .shortName = "postgresql",
                                                .configFile = kPostgresqlConfigFile,
                                                .presence = Presence::SoftwareListed,
                                                .names = {"postgres"},
                                                .unit = bindUnit<kParts>(),
                                                .setup = integratePostgresql,
                                                .serverHint = kPostgresqlServerHint};

}  // namespace corvanel
