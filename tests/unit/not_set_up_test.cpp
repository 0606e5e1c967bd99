// Which integrations `status` and `check` list as found here but not set up: the row's presence
// rule as the pass applies it (a command on the search path, a name in the software list,
// always), then its config file missing or not setting it up by its Configured rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "integrations/presence.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

class NotSetUpList : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scoped_.home().path() / "integrations");
    host_.findCommand = testing::commandsWhere(
        [](std::string_view name) { return name == "redis-cli" || name == "docker"; });
  }
  void conf(const std::string& file, std::string_view text) {
    testing::writeFile(scoped_.home().path() / "integrations" / file, text);
  }
  // Name to what shows it is here.
  std::map<std::string, std::string> listed(const List<std::string>& softwares) {
    std::map<std::string, std::string> out;
    for (const NotSetUp& n : integrationsNotSetUp(host_, softwares)) {
      out[std::string(n.row->statusName)] = n.found;
    }
    return out;
  }

  testing::ScopedSettings scoped_;
  CollectionContext host_;
};

TEST_F(NotSetUpList, FoundAndNotSetUpByEachRule) {
  conf("docker_integration.conf", "enabled=true\n");    // set up: not listed though found
  conf("netstat_integration.conf", "enabled=false\n");  // there, but off
  conf("nginx_integration.conf", "uri=http://127.0.0.1/nginx_status\n");
  conf("apache_integration.conf", "uri=\n");  // an empty uri sets nothing up
  // A file that is there but cannot be read is reported as such elsewhere, not as "add it".
  std::filesystem::create_directories(scoped_.home().path() / "integrations" /
                                      "haproxy_integration.conf");

  const std::map<std::string, std::string> expected{
      {"Apache", "apache2 is running"},
      {"Mysql", "mysqld is running"},
      {"Netstat", ""},
      {"Redis", "redis-cli is installed"},
  };
  EXPECT_EQ(listed(std::vector<std::string>{"nginx", "apache2", "mysqld", "haproxy", "sshd"}),
            expected);

  // Without a software list (no `ps`) only the other rules find anything.
  const std::map<std::string, std::string> withoutList{{"Netstat", ""},
                                                       {"Redis", "redis-cli is installed"}};
  EXPECT_EQ(listed(std::nullopt), withoutList);
}

TEST_F(NotSetUpList, InMenuOrderWithTheirMenuChoice) {
  std::vector<int> choices;
  for (const NotSetUp& n :
       integrationsNotSetUp(host_, std::vector<std::string>{"varnish", "nginx"})) {
    choices.push_back(n.row->menuNumber);
    EXPECT_FALSE(n.row->serverHint.empty()) << n.row->statusName;
  }
  // Nginx 2, Redis 6, Docker 8, Netstat 9, Varnish 13.
  EXPECT_EQ(choices, (std::vector<int>{2, 6, 8, 9, 13}));
}

}  // namespace
}  // namespace corvanel
