// The unit list of the service manager and the software search: title casing, Unicode white
// space, skipped lines, the search's own lines, and what a missing or failing command gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "agent/collection_pass.h"
#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/registry.h"
#include "stats/host/service_list.h"
#include "stats/host/systemctl_memo.h"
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
  std::string alternatives;
  for (std::string_view name : softwareNames()) {
    alternatives += (alternatives.empty() ? "" : "|") + std::string(name);
  }
  // The capture's own search lines carry the list of its day: today's list in their place.
  std::string listing = testing::readFile(kCommands + "ps-grep.txt");
  ASSERT_EQ(RE2::GlobalReplace(&listing, R"(\(nginx\|[a-z0-9|-]*\))", "(" + alternatives + ")"), 2);
  const auto found = matchSoftwares(listing);
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(*found, ElementsAre("nginx", "mysqld", "mysql", "named"));
  const std::string cmd = softwareSearchCommand();
  EXPECT_EQ(cmd, "ps aux | grep -E '(" + alternatives + ")'");
  // Only the search's own lines: nothing found.
  EXPECT_FALSE(matchSoftwares("root 1 bash -c " + cmd + "\n   \n").has_value());
}

// The list is the published one, in its order; a name added since is there only because some
// row's presence rule needs it.
TEST(Software, ListIsThePublishedOnePlusNamesRowsNeed) {
  const std::vector<std::string_view> published{
      "nginx",     "apache2",  "sshd",      "tomcat",   "mariadb", "php-fpm",
      "mysqld",    "httpd",    "vsftpd",    "mysql",    "named",   "csf",
      "memcached", "postgres", "mongod",    "postfix",  "redis",   "keydb",
      "varnish",   "lighttpd", "lsws",      "haproxy",  "couchdb", "arangodb3",
      "ufw",       "iptables", "firewalld", "rabbitmq", "dnsmasq"};
  std::vector<std::string_view> publishedSeen;
  for (std::string_view name : softwareNames()) {
    if (std::ranges::find(published, name) != published.end()) {
      publishedSeen.push_back(name);
      continue;
    }
    bool needed = false;
    for (const IntegrationRow* row : integrationTable()) {
      needed = needed || (row->presence == Presence::SoftwareListed &&
                          std::ranges::find(row->names, name) != row->names.end());
    }
    EXPECT_TRUE(needed) << "\"" << name << "\" is searched for, but neither published nor needed";
  }
  EXPECT_EQ(publishedSeen, published);
}

class HostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.findCommand =
        testing::commandsWhere([this](std::string_view name) { return name == found_; });
    ctx_.runCommand = [this](std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions&) {
      ran_.push_back(std::string(program));
      for (const auto& a : args) ran_.back() += " " + a;
      return answer_;
    };
    // A host with a service manager unless a test says otherwise: systemctl runs every time.
    ctx_.settledSystemctl = [this] { return settled_; };
    ctx_.monotonicNow = [this] { return now_; };
    drainSendDataLog();
    setLogSink([](std::string_view) {});
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }
  CollectionContext ctx_;
  std::string found_ = "grep";
  Result<std::string> answer_ = std::string();
  std::vector<std::string> ran_;
  std::optional<std::string> settled_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(100)};
};

TEST_F(HostCommands, Services) {
  answer_ = testing::readFile(kCommands + "systemctl.txt");
  EXPECT_EQ(getServices(ctx_)->size(), 5u);
  EXPECT_THAT(ran_, ElementsAre("systemctl --type=service --no-pager -a --no-legend"));
  answer_ = std::unexpected(exitStatusError(1));
  EXPECT_FALSE(getServices(ctx_).has_value());
  EXPECT_THAT(drainSendDataLog(), ElementsAre(SendDataLog{1080, "exit status 1"}));
  // With a service manager running, a failure is asked for again every time.
  EXPECT_FALSE(getServices(ctx_).has_value());
  EXPECT_EQ(ran_.size(), 3u);
}

// Without a service manager, systemctl's failure is given again without running it, until
// something that could change its answer changes.
TEST_F(HostCommands, ServicesWithoutAManagerFailOnceARun) {
  using std::chrono::minutes;
  settled_ = "/usr/bin/systemctl 1:2 10 5.0";
  answer_ = std::unexpected(exitStatusError(1));
  const auto failsWith = [this](std::size_t runs) {
    const List<Service> got = getServices(ctx_);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(ran_.size(), runs);
    EXPECT_THAT(drainSendDataLog(), ElementsAre(SendDataLog{1080, "exit status 1"}));
  };
  failsWith(1);
  failsWith(1);
  now_ += minutes(59);
  failsWith(1);
  now_ += minutes(1);  // an hour on: asked again
  failsWith(2);
  settled_ = "/usr/bin/systemctl 1:3 10 6.0";  // another program file
  failsWith(3);
  failsWith(3);
  settled_.reset();  // the manager came up
  answer_ = testing::readFile(kCommands + "systemctl.txt");
  const auto listed = [this] { return getServices(ctx_).value_or(std::vector<Service>{}).size(); };
  EXPECT_EQ(listed(), 5u);
  settled_ = "/usr/bin/systemctl 1:3 10 6.0";  // and went: what it gave then is not current
  EXPECT_EQ(listed(), 5u);
  EXPECT_EQ(ran_.size(), 5u);
}

// Only a finished run's exit status is certain to come again; a success, a deadline or a
// program that did not start is asked for again every time.
TEST_F(HostCommands, ServicesWithoutAManagerRememberOnlyAnExitStatus) {
  settled_ = "/usr/bin/systemctl 1:2 10 5.0";
  for (const Result<std::string>& answer :
       {Result<std::string>(fail("signal: killed")),
        Result<std::string>(fail("exit status unknown")),
        Result<std::string>(fail("exec: systemctl: permission denied")),
        Result<std::string>(testing::readFile(kCommands + "systemctl.txt"))}) {
    answer_ = answer;
    ran_.clear();
    (void)getServices(ctx_);
    (void)getServices(ctx_);
    EXPECT_EQ(ran_.size(), 2u) << (answer ? "a listing" : answer.error().message);
    drainSendDataLog();
  }
}

TEST(SettledSystemctl, OnlyWithoutAManagerAndNamesTheProgramFile) {
  testing::TempDir run;
  const std::string program = run.file("systemctl");
  testing::writeFile(program, "#!/bin/sh\nexit 1\n");
  const auto absent = settledSystemctl(run.path().string(), program);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->starts_with(program + " "));
  // Rewritten in place: the same path and inode, but no longer the same program.
  testing::writeFile(program, "#!/bin/sh\n/usr/bin/systemctl-replacement \"$@\"\n");
  EXPECT_NE(settledSystemctl(run.path().string(), program), absent);
  EXPECT_FALSE(settledSystemctl(run.path().string(), std::nullopt).has_value());
  EXPECT_FALSE(settledSystemctl(run.path().string(), run.file("missing")).has_value());
  std::filesystem::create_directories(run.path() / "systemd" / "system");
  EXPECT_FALSE(settledSystemctl(run.path().string(), program).has_value());
}

// A process as the reading gives it: effective uid, state, cmdline (NUL-separated), comm.
ProcessRecord psRecord(std::int32_t pid, std::uint32_t euid, char state, std::string_view cmdline,
                       std::string_view comm = "x") {
  const std::string stat = std::to_string(pid) + " (" + std::string(comm) + ") " + state +
                           " 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 0 5";
  const std::string status = "Uid:\t0\t" + std::to_string(euid) + "\t0\t0\n";
  return buildProcessRecord(pid, stat, status, cmdline, ProcessClock{},
                            [](std::uint32_t) { return std::string(); });
}

TEST_F(HostCommands, SoftwaresFromTheProcessReading) {
  ctx_.userName = [](std::uint32_t uid) -> std::string {
    if (uid == 103) return "mysql";
    if (uid == 900) return "cvt-redis-owner";  // shown as "cvt-red+": no "redis"
    return "root";
  };
  std::vector<ProcessRecord> records;
  records.push_back(psRecord(2, 0, 'S', "", "kthreadd"));
  records.push_back(psRecord(10, 103, 'S',
                             std::string_view("/bin/sleep\0"
                                              "60\0",
                                              14)));
  records.push_back(psRecord(11, 0, 'S', std::string_view("/bin/x\0unnamed\0", 15)));
  records.push_back(psRecord(12, 0, 'S',
                             std::string_view("mysqld\0"
                                              "60\0",
                                              10)));
  records.push_back(psRecord(13, 0, 'Z', "", "haproxy"));  // "[haproxy] <defunct>"
  records.push_back(psRecord(14, 900, 'S', "/bin/sleep"));
  // Another search's own line carries every name, and is not a match.
  records.push_back(psRecord(15, 0, 'S', softwareSearchCommand()));
  // Its stat could not be read: ps would not list it.
  records.push_back(buildProcessRecord(16, std::nullopt, "Uid:\t0\t0\t0\t0\n", "nginx",
                                       ProcessClock{}, ctx_.userName));
  ProcessSnapshot snap;
  snap.records = std::move(records);
  EXPECT_THAT(*detectCommonSoftwares(ctx_, snap),
              ElementsAre("mysqld", "mysql", "named", "haproxy"));
  EXPECT_TRUE(ran_.empty());  // nothing spawned
  EXPECT_TRUE(drainSendDataLog().empty());

  snap.records = std::vector<ProcessRecord>{psRecord(1, 0, 'S', "/sbin/init")};
  EXPECT_FALSE(detectCommonSoftwares(ctx_, snap).has_value());  // none found: null

  snap.records = fail("open /proc: permission denied");
  const auto failed = detectCommonSoftwares(ctx_, snap);
  ASSERT_TRUE(failed.has_value());  // no reading: []
  EXPECT_TRUE(failed->empty());

  found_.clear();
  const auto noGrep = detectCommonSoftwares(ctx_, snap);
  ASSERT_TRUE(noGrep.has_value());
  EXPECT_TRUE(noGrep->empty());
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1010, "grep does not exists on the host"}));
}

TEST_F(HostCommands, ScrubbedCommandLinesDoNotChangeTheSoftwareFound) {
  ctx_.userName = [](std::uint32_t) { return std::string("root"); };
  // The names searched for may sit in a secret's value: the record carries the scrubbed line,
  // the search still sees the whole one.
  ProcessSnapshot snap;
  snap.records = std::vector<ProcessRecord>{
      psRecord(20, 0, 'S', std::string_view("app\0--password=memcached\0", 25)),
      psRecord(21, 0, 'S', std::string_view("mysql\0-pdnsmasq\0", 16))};
  EXPECT_EQ((*snap.records)[0].process.Cmd, "app --password=********");
  EXPECT_EQ((*snap.records)[1].process.Cmd, "mysql -p********");
  EXPECT_THAT(*detectCommonSoftwares(ctx_, snap), ElementsAre("mysql", "memcached", "dnsmasq"));
}

}  // namespace
}  // namespace corvanel
