// Each integration's server-side text, embedded at build time: every row the menus show has
// one, it is the "## On the server" section of its folder's README.md as the file reads now, and
// the grant statements in the database and broker texts are those the privilege advice prints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text_lines.h"
#include "integrations/mongo/integration.h"
#include "integrations/mongo/privileges.h"
#include "integrations/mysql/integration.h"
#include "integrations/mysql/privileges.h"
#include "integrations/postgresql/integration.h"
#include "integrations/postgresql/privileges.h"
#include "integrations/rabbitmq/integration.h"
#include "integrations/rabbitmq/privileges.h"
#include "integrations/registry.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::Contains;

const std::filesystem::path kIntegrations =
    std::filesystem::path(CORVANEL_FIXTURES).parent_path().parent_path() / "src" / "integrations";

// The section from the line after its heading to the next "## " heading, without the blank
// lines around it; "" when the file has none.
std::string serverSection(const std::string& readme) {
  const std::string heading = "\n## On the server\n";
  const std::size_t at = readme.find(heading);
  if (at == std::string::npos) return "";
  std::string text = readme.substr(at + heading.size());
  text = text.substr(0, text.find("\n## "));
  text.erase(0, text.find_first_not_of('\n'));
  text.erase(text.find_last_not_of(" \t\n") + 1);
  return text;
}

// A row's folder is its config file's name up to "_integration.conf"; KeyDB's is Redis's.
std::filesystem::path readmeOf(const IntegrationRow& row) {
  const std::string_view file = row.configFile.fileName;
  std::string folder(file.substr(0, file.find("_integration.conf")));
  if (folder == "keydb") folder = "redis";
  return kIntegrations / folder / "README.md";
}

TEST(ServerHints, EveryMenuRowShowsTheSectionOfItsReadme) {
  for (const IntegrationRow* row : menuRows()) {
    const auto readme = readmeOf(*row);
    ASSERT_TRUE(std::filesystem::exists(readme)) << row->statusName << ": no " << readme;
    const std::string section = serverSection(testing::readFile(readme));
    EXPECT_FALSE(section.empty()) << readme << ": no \"## On the server\" section";
    EXPECT_EQ(row->serverHint, section)
        << row->statusName << ": rebuilt since " << readme << " changed?";
  }
}

TEST(ServerHints, GrantsAreThoseThePrivilegeAdvicePrints) {
  const struct {
    const IntegrationRow& row;
    std::string grant;
  } cases[] = {
      {kMysqlIntegration, mysqlProcessGrant("corvanel@127.0.0.1")},
      {kPostgresqlIntegration, postgresqlMonitorGrant("corvanel")},
      {kMongoIntegration, mongoClusterMonitorGrant("admin", "corvanel")},
      {kRabbitmqIntegration, rabbitmqMonitoringCommand({"corvanel", {}})},
      {kRabbitmqIntegration, rabbitmqReadCommand("/", "corvanel")},
  };
  for (const auto& c : cases) {
    // A line of its own, as a code line of the README.
    EXPECT_THAT(splitLines(c.row.serverHint), Contains("    " + c.grant)) << c.row.statusName;
  }
}

}  // namespace
}  // namespace corvanel
