// MySQL setup: the answers are kept as typed (trimmed; the port also lower-cased); the connection
// test is the only check before anything is written.
#include "integrations/mysql/integration.h"

#include "base/unicode.h"
#include "integrations/integration_setup.h"
#include "integrations/mysql/mysql.h"
#include "integrations/mysql/privileges.h"
#include "integrations/server_hints.h"

namespace corvanel {
namespace {

TestOutcome mysqlQuickTest(const CollectionContext&, const MysqlConfig& config) {
  return testMysqlConnection(config);
}

PrivilegeCheck mysqlPrivileges(const CollectionContext&, const MysqlConfig& config) {
  return checkMysqlPrivileges(config);
}

constexpr IntegrationParts<MysqlConfig, Mysql> kParts{.read = parseMysqlConfigFile,
                                                      .quickTest = mysqlQuickTest,
                                                      .collect = getMysqlStatistics,
                                                      .privileges = mysqlPrivileges};

}  // namespace

bool integrateMysql(const CollectionContext& ctx) {
  SetupDialogue<MysqlConfig> d;
  d.prompts = {
      "enter mysql host: ", "enter mysql port: ", "enter mysql user: ", "enter mysql password: "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return MysqlConfig{answers.at(0), std::string(trimSpace(asciiLower(answers.at(1)))),
                       answers.at(2), answers.at(3)};
  };
  d.config = kMysqlConfigFile;
  d.values = mysqlConfigValues;
  d.write = updateMysqlConfigFile;
  d.hiddenKey = "password";
  d.checking = [](const MysqlConfig& c) {
    return c.Host + ":" + c.Port + " (up to " + std::to_string(kMysqlTimeoutSeconds) + " s)";
  };
  d.test = testMysqlConnection;
  d.privileges = [&ctx](const MysqlConfig& c) {
    return privilegeAdviceLines(mysqlPrivileges(ctx, c));
  };
  d.storage = kMysqlStorageFile;
  d.initialStorage = {"0", "0"};
  return runSetupDialogue(d);
}

constexpr IntegrationRow kMysqlIntegration{.statusName = "Mysql",
                                           .menuNumber = 1,
                                           .menuLabel = "Mysql",
                                           .shortName = "mysql",
                                           .configFile = kMysqlConfigFile,
                                           .presence = Presence::SoftwareListed,
                                           .names = {"mysql", "mysqld", "mariadb"},
                                           .unit = bindUnit<kParts>(),
                                           .setup = integrateMysql,
                                           .serverHint = kMysqlServerHint};

}  // namespace corvanel
