// MySQL setup: the answers are kept as typed (trimmed; the port also lower-cased); the connection
// test is the only check before anything is written.
#include "integrations/mysql/integration.h"

#include "base/unicode.h"
#include "integrations/integration_setup.h"
#include "integrations/mysql/mysql.h"
#include "integrations/mysql/privileges.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateMysql(const CollectionContext&) {
  SetupDialogue d;
  d.prompts = {
      "enter mysql host: ", "enter mysql port: ", "enter mysql user: ", "enter mysql password: "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return FieldValues{answers.at(0), std::string(trimSpace(asciiLower(answers.at(1)))),
                       answers.at(2), answers.at(3)};
  };
  d.config = kMysqlConfigFile;
  d.hiddenKey = "password";
  d.checking = [](const FieldValues& c) {
    return c.at(0) + ":" + c.at(1) + " (up to " + std::to_string(kMysqlTimeoutSeconds) + " s)";
  };
  d.test = [](const FieldValues& c) {
    return testMysqlConnection(c.at(0), c.at(1), c.at(2), c.at(3));
  };
  d.privileges = [](const FieldValues& c) {
    return privilegeAdviceLines(
        checkMysqlPrivileges(MysqlSettings{c.at(0), c.at(1), c.at(2), c.at(3)}));
  };
  d.storage = kMysqlStorageFile;
  d.initialStorage = {"0", "0"};
  return runSetupDialogue(d);
}

namespace {
TestOutcome mysqlQuickTest(const CollectionContext&, const IntegrationConfig& c) {
  return testMysqlConnection(configValue(c, "Host"), configValue(c, "Port"), configValue(c, "User"),
                             configValue(c, "Password"));
}
void collectMysql(const CollectionContext& ctx, const IntegrationConfig& c, Data& data) {
  data.Mysql = getMysqlStatistics(ctx, configValue(c, "Host"), configValue(c, "Port"),
                                  configValue(c, "User"), configValue(c, "Password"));
}
}  // namespace

constexpr IntegrationRow kMysqlIntegration{.statusName = "Mysql",
                                           .menuNumber = 1,
                                           .menuLabel = "Mysql",
                                           .shortName = "mysql",
                                           .configFile = mysqlIntegrationConfigFile,
                                           .presence = Presence::SoftwareListed,
                                           .names = {"mysql", "mysqld", "mariadb"},
                                           .quickTest = mysqlQuickTest,
                                           .collect = collectMysql,
                                           .setup = integrateMysql,
                                           .serverHint = kMysqlServerHint};

}  // namespace corvanel
