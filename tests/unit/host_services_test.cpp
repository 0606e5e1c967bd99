// The unit list of the service manager and the software search: title casing, Unicode white
// space, skipped lines, the search's own lines, and what a missing or failing command gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/collection_pass.h"
#include "base/command_hooks.h"
#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/iis/iis.h"
#include "integrations/registry.h"
#include "stats/host/service_list.h"
#include "stats/host_collectors.h"
#include "support/test_support.h"

namespace corvanel {

// Matchers compare records whole; found by argument-dependent lookup, so not in the unnamed
// namespace.
inline bool operator==(const Service& a, const Service& b) {
  return a.Unit == b.Unit && a.Load == b.Load && a.Active == b.Active && a.Status == b.Status &&
         a.Description == b.Description;
}
inline void PrintTo(const Service& s, std::ostream* os) {
  *os << "{" << s.Unit << "|" << s.Load << "|" << s.Active << "|" << s.Status << "|"
      << s.Description << "}";
}

namespace {

using ::testing::ElementsAre;

const std::string kCommands = std::string(CORVANEL_FIXTURES) + "/host/commands/";

TEST(TitleCase, WordStartsAfterBlanksAndAsciiPunctuation) {
  const std::pair<std::string, std::string> cases[] = {
      {"nginx.service", "Nginx.Service"},
      {"user@example.com", "User@Example.Com"},
      {"getty@tty1.service", "Getty@Tty1.Service"},
      {"a_b x2y", "A_b X2y"},
      {"running", "Running"},
      {"münchen-dienst", "München-Dienst"},
      {"ǆungla", "ǅungla"},
      {"éa·b", "Éa·b"},  // a non-ASCII non-letter does not start a word
      {"2nd-try", "2nd-Try"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(titleCase(in), out) << in;
}

TEST(TitleCase, LowerThenTitle) {
  const std::pair<std::string, std::string> cases[] = {
      {"MÜNCHEN-dienst", "München-Dienst"},
      {"ǄUNGLA", "ǅungla"},
      {"xİ", "Xi"},  // one code point each way: no combining dot appears
      {"ΣΑΣ", "Σασ"},
      {"bad\xff byte", "Bad\xff Byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(titleCase(toLowerUnicode(in)), out) << in;
}

TEST(Services, ParsesTheUnitList) {
  const auto services = parseServices(testing::readFile(kCommands + "systemctl.txt"));
  ASSERT_TRUE(services.has_value());
  EXPECT_THAT(
      *services,
      ElementsAre(
          Service{"Cron.Service", "Loaded", "Active", "Running",
                  "Regular Background Program Processing Daemon"},
          Service{"Nginx.Service", "Loaded", "Failed", "Failed", "A High Performance Web Server"},
          Service{"Getty@Tty1.Service", "Loaded", "Active", "Running", "Getty On Tty1"},
          // A no-break space separates like any other blank.
          Service{"Foo.Service", "Loaded", "Active", "Running", "Foo Bar"},
          Service{"München-Dienst.Service", "Loaded", "Active", "Exited", "München-Dienst"}));
  EXPECT_FALSE(parseServices("").has_value());
  EXPECT_FALSE(parseServices("a b c d\n\n").has_value());
}

TEST(Software, SearchOutput) {
  const auto found = matchSoftwares(testing::readFile(kCommands + "ps-grep.txt"));
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(*found, ElementsAre("nginx", "mysqld", "mysql", "named"));
  EXPECT_EQ(softwareNames().size(), 29u);
  const std::string cmd = softwareSearchCommand();
  EXPECT_TRUE(cmd.starts_with("ps aux | grep -E '(nginx|apache2|sshd|"));
  EXPECT_TRUE(cmd.ends_with("|rabbitmq|dnsmasq)'"));
  // Only the search's own lines: nothing found.
  EXPECT_FALSE(matchSoftwares("root 1 bash -c " + cmd + "\n   \n").has_value());
}

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    collectionHooks().commandFound = [this](std::string_view name) { return name == found_; };
    collectionHooks().runCommand = [this](std::string_view program,
                                          const std::vector<std::string>& args) {
      ran_.push_back(std::string(program));
      for (const auto& a : args) ran_.back() += " " + a;
      return answer_;
    };
    drainSendDataLog();
    setLogSink([](std::string_view) {});
  }
  void TearDown() override {
    resetCollectionHooks();
    setLogSink(nullptr);
    drainSendDataLog();
  }
  std::string found_ = "grep";
  Result<std::string> answer_ = std::string();
  std::vector<std::string> ran_;
};

TEST_F(HostCommands, Services) {
  answer_ = testing::readFile(kCommands + "systemctl.txt");
  EXPECT_EQ(getServices()->size(), 5u);
  EXPECT_THAT(ran_, ElementsAre("systemctl --type=service --no-pager -a --no-legend"));
  answer_ = fail("exit status 1");
  EXPECT_FALSE(getServices().has_value());
  EXPECT_THAT(drainSendDataLog(), ElementsAre(SendDataLog{1080, "exit status 1"}));
}

TEST_F(HostCommands, Softwares) {
  answer_ = testing::readFile(kCommands + "ps-grep.txt");
  EXPECT_THAT(*detectCommonSoftwares(), ElementsAre("nginx", "mysqld", "mysql", "named"));
  EXPECT_THAT(ran_, ElementsAre("bash -c " + softwareSearchCommand()));
  EXPECT_TRUE(drainSendDataLog().empty());

  answer_ = std::string("root 1 /sbin/init\n");
  EXPECT_FALSE(detectCommonSoftwares().has_value());  // none found: null

  answer_ = fail("signal: killed");
  const auto failed = detectCommonSoftwares();
  ASSERT_TRUE(failed.has_value());  // the search failed: []
  EXPECT_TRUE(failed->empty());
  EXPECT_THAT(drainSendDataLog(), ElementsAre(SendDataLog{1010, "signal: killed"}));

  found_.clear();
  ran_.clear();
  const auto noGrep = detectCommonSoftwares();
  ASSERT_TRUE(noGrep.has_value());
  EXPECT_TRUE(noGrep->empty());
  EXPECT_TRUE(ran_.empty());
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1010, "grep does not exists on the host"}));
}

}  // namespace
}  // namespace corvanel
