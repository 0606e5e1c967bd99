// The service client in-process against the fake service on loopback: node look-up, pause,
// unregistration, discovery and the self-update's package-manager runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/console.h"
#include "base/runtime.h"
#include "fake_service/fake_service.h"
#include "fake_update_commands.h"
#include "service/delete_device.h"
#include "service/get_node.h"
#include "service/pause.h"
#include "state/config.h"
#include "state/local_storage.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::FakeService;
using fake::Reply;
using ::testing::HasSubstr;

// Runs the service client against a fake service on loopback and checks what it sends, what it
// prints and what it writes to the configuration file. SetUp points the core address at the fake,
// and each test writes the configuration it needs before calling the client. Sleeping is replaced
// by adding up the requested time, so retry loops finish at once and their waits can still be
// checked. Node look-up, pausing, unregistration and discovery go through the fake's endpoints,
// while the derived self-update fixture swaps PATH so that scripts stand in for package managers.
class Service : public ::testing::Test {
 protected:
  // The sleep hook holds a pointer to this fixture and must not be called after the fixture is
  // gone.
  void SetUp() override {
    settings().coreUrl = svc_.coreBase();
    runtime().sleepFor = [this](std::chrono::seconds d) { slept_ += d; };
  }
  // Takes the whole file text, since the tests differ in which keys are present, empty or missing.
  void writeConfig(std::string_view text) { testing::writeFile(settings().configFileStore, text); }
  // Keeps the time stamp, so callers search for a part of the line or cut the first 20 characters
  // themselves.
  std::string lastLog() const {
    const auto logs = copyCorvanelLogs();
    return logs.empty() ? "" : logs.back();
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  FakeService svc_;
  std::chrono::seconds slept_{0};
};

// The first call finds no node_url and asks the core service; the second finds the stored one and
// sends no request. The sending period shows the difference: kNodeCheckStall after a look-up, the
// default once the node was already known.
TEST_F(Service, RefreshLooksTheNodeUpAndStoresIt) {
  writeConfig("uid=u1\npassword=p1\nlog_file=/tmp/l.log\n");
  const auto rc = getRequestConfig(true);
  ASSERT_TRUE(rc.has_value());
  // The client appends this path to the address it gets from the look-up.
  const std::string node = svc_.nodeAddress() + "/corvanel/v2/";
  EXPECT_EQ(rc->config.NodeUrl, node);
  EXPECT_EQ(runtime().sendDataStall.load(), kNodeCheckStall);
  // The new key lands between password and log_file, and the other values survive the rewrite.
  EXPECT_EQ(testing::readFile(settings().configFileStore),
            "uid=u1\npassword=p1\nnode_url=" + node + "\nlog_file=/tmp/l.log\n");
  const auto lookups = svc_.requestsTo(Endpoint::NodeLookup);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].path, "/corvanel-api/v2/server/u1");
  EXPECT_EQ(lookups[0].header("Uid"), "u1");
  EXPECT_EQ(lookups[0].header("Password"), "p1");
  EXPECT_EQ(lookups[0].header("Accept"), "application/json");

  // A known node needs no look-up and restores the normal period.
  ASSERT_TRUE(getRequestConfig(true).has_value());
  EXPECT_EQ(svc_.countTo(Endpoint::NodeLookup), 1u);
  EXPECT_EQ(runtime().sendDataStall.load(), kSendDataDefaultStall);
}

TEST_F(Service, RefreshRetriesUntilANodeIsKnown) {
  writeConfig("uid=u1\npassword=p1\n");
  // Two failures and then the default reply, which names a node: three requests in all.
  svc_.script(Endpoint::NodeLookup, {Reply::code(500), Reply::code(503), Reply{}});
  ASSERT_TRUE(getRequestConfig(true).has_value());
  EXPECT_EQ(svc_.countTo(Endpoint::NodeLookup), 3u);
  // One wait follows each failed look-up and none follows the success, which makes two.
  EXPECT_EQ(slept_, std::chrono::seconds(2 * kNodeCheckStall));
}

// Calls getNodeUrl directly with a uid and password, so no configuration is needed. An empty
// logPart means the printed line is not checked for that case.
TEST_F(Service, NodeLookUpAnswers) {
  struct Case {
    Reply reply;
    std::string node;     // "" when none is obtained
    std::string logPart;  // in the printed line
  };
  // A null or missing node_url gives no node, just as a wrong type does. The reply "200 Ok"
  // carries a valid body and is still refused: the status text has to match "200 OK" exactly, not
  // just the number.
  const std::vector<Case> cases = {
      {Reply::json(R"({"node_url":"http://n1"})"), "http://n1", ""},
      {Reply::json(R"({"node_url":null})"), "", ""},
      {Reply::json(R"({"other":"x"})"), "", ""},
      {Reply::json(R"({"node_url":5})"), "",
       "Could not find the nearest node. HTTP status: 200 OK, error: "},
      {Reply::json(""), "", "unexpected end of JSON input"},
      {Reply::raw("HTTP/1.1 200 Ok", R"({"node_url":"http://n1"})"), "",
       "Could not find the nearest node. HTTP status: 200 Ok"},
      {Reply::code(500), "", "Could not find the nearest node. HTTP status: 500 Internal"},
  };
  for (const auto& c : cases) {
    svc_.setReply(Endpoint::NodeLookup, c.reply);
    // Without this, a line printed for an earlier case could satisfy the check.
    clearCorvanelLogs();
    EXPECT_EQ(getNodeUrl("u1", "p1"), c.node);
    if (!c.logPart.empty()) {
      EXPECT_THAT(lastLog(), HasSubstr(c.logPart));
    }
  }
  // Only 404 answers count towards the limit that ends the process; the 500 above and the unusable
  // bodies leave it at zero.
  EXPECT_EQ(runtime().fetchNode404Attempts.load(), 0);
}

TEST_F(Service, NodeAnswerEndingInSlashKeepsBothSlashes) {
  writeConfig("uid=u1\npassword=p1\n");
  svc_.setReply(Endpoint::NodeLookup, Reply::json(R"({"node_url":"http://n1/"})"));
  Config record{"u1", "p1", "", ""};
  refreshNodeUrl(record);
  // The answer and the path are joined as they are, so a closing slash in the answer gives a
  // double slash in the stored address.
  EXPECT_EQ(record.NodeUrl, "http://n1//corvanel/v2/");
}

TEST_F(Service, UidIsEscapedAsOnePathSegment) {
  setVerbose(false);
  getNodeUrl("a/b?c#d", "p");
  const auto r = svc_.requests();
  ASSERT_EQ(r.size(), 1u);
  // Unescaped, the slash would add a path segment, the question mark would start a query and the
  // hash a fragment. The raw target is compared because a decoded path would hide the difference.
  EXPECT_EQ(r[0].target, "/corvanel-api/v2/server/a%2Fb%3Fc%23d");
}

using ServiceDeathTest = Service;

TEST_F(ServiceDeathTest, FifthNotFoundEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  svc_.setReply(Endpoint::NodeLookup, Reply::code(404));
  // In the threadsafe style the child process runs the test again from its start, so it makes
  // these four calls itself before the fifth one ends it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(getNodeUrl("u1", "p1"), "");
  EXPECT_EQ(runtime().fetchNode404Attempts.load(), 4);
  EXPECT_EXIT(
      {
        setLogSink(nullptr);     // the line must reach standard error
        getNodeUrl("u1", "p1");  // the fifth 404
      },
      ::testing::ExitedWithCode(1), "could not be find");
}

// The uid is present and only the password is empty, so one missing half is enough to end the
// process with status 1.
TEST_F(ServiceDeathTest, EmptyPasswordEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  writeConfig("uid=u1\npassword=\n");
  EXPECT_EXIT(
      {
        setLogSink(nullptr);
        (void)getRequestConfig(false);
      },
      ::testing::ExitedWithCode(1), "uid or password is empty in corvanel.conf");
}

TEST(ParseDurationString, Table) {
  // Parts whose sum passes 64 bits are refused, not wrapped.
  std::string many;
  // One part is about 1.3e15 seconds and fits in 64 bits, but 8000 of them make about 1.04e19,
  // above the signed limit of about 9.22e18.
  for (int i = 0; i < 8000; ++i) many += "2147483647w";
  const auto sum = parseDurationString(many);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().message, "could not convert duration part to integer");

  // An empty optional means the text must be refused; all refusals share one message.
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // A number without a unit or with an unknown one adds 0 seconds and is no error, while a unit
  // without a number is refused. The upper limit is 2^63 nanoseconds, about 9,223,372,036 seconds:
  // 15250 weeks are 9,223,200,000 and pass, 15251 weeks are 9,223,804,800 and do not. 2147483647
  // weeks fit in 32 bits as a number but fail that same limit.
  const Case cases[] = {
      {"1w2d5h3m", 604800 + 2 * 86400 + 5 * 3600 + 3 * 60},
      {"1d3h", 86400 + 3 * 3600},
      {"90m", 90 * 60},
      {"2W", 2 * 604800},
      {"832w", 832LL * 604800},
      {"5", 0},
      {"1x", 0},
      {"", 0},
      {"w", std::nullopt},
      {"1dd", std::nullopt},
      {"\xc2\xb2"
       "d",
       std::nullopt},                  // "²" is a number rune but no decimal digit
      {"1\xc3\xa9", std::nullopt},     // the unit cut drops one byte of "é"
      {"99999999999w", std::nullopt},  // does not fit in 32 bits
      // The longest duration is about 292 years (nanoseconds in 64 bits).
      {"15250w", 15250LL * 604800},
      {"15251w", std::nullopt},
      {"2147483647w", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parseDurationString(c.text);
    // Tests whether a value is expected, not whether it is nonzero, so the cases that expect 0
    // also take this branch.
    if (c.seconds) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message, "could not convert duration part to integer");
    }
  }
}

TEST_F(Service, PauseAndUnpause) {
  writeConfig("uid=u1\npassword=p1\n");
  const std::int64_t now = 1'700'000'000;
  pauseServer("832w", now);
  EXPECT_THAT(lastLog(), HasSubstr("corvanel paused "));
  auto pauses = svc_.requestsTo(Endpoint::Pause);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].query.at("pause_until"), std::to_string(1'700'000'000 + 832LL * 604800));
  EXPECT_EQ(pauses[0].header("Uid"), "u1");

  unpauseServer();
  EXPECT_THAT(lastLog(), HasSubstr("corvanel unpaused "));
  EXPECT_EQ(svc_.countTo(Endpoint::Unpause), 1u);

  svc_.setReply(Endpoint::Pause, Reply::code(404));
  pauseServer("1d", now);
  EXPECT_THAT(lastLog(), HasSubstr("corvanel could not pause: could not successfully connect to "
                                   "velmoria core service "));
  svc_.setReply(Endpoint::Unpause, Reply::raw("HTTP/1.1 200"));
  unpauseServer();
  EXPECT_THAT(lastLog(), HasSubstr("corvanel could not unpause: "));

  svc_.clear();
  pauseServer("0m", now);
  EXPECT_THAT(lastLog(), HasSubstr("pause time can not be before now "));
  EXPECT_TRUE(svc_.requests().empty());

  // Past the longest duration, or an end past 64 bits: refused, nothing sent.
  pauseServer("2147483647w", now);
  EXPECT_THAT(lastLog(), HasSubstr("could not convert duration part to integer "));
  pauseServer("1m", INT64_MAX - 10);
  EXPECT_THAT(lastLog(), HasSubstr("could not convert duration part to integer "));
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(Service, IsPausedAnswers) {
  writeConfig("uid=u1\npassword=p1\nnode_url=http://n/\n");
  struct Case {
    Reply reply;
    std::pair<bool, std::int64_t> answer;
    std::string logPart;
  };
  // The end time is passed on only when is_paused is true; otherwise it is 0. Keys match in any
  // letter case, and null counts as false. An end time of 1.5 or of 9223372036854775808, one above
  // the largest signed 64-bit value, spoils the whole answer. Every failed check counts as not
  // paused.
  const std::vector<Case> cases = {
      {Reply::json(R"({"is_paused":true,"pause_until":1800000000})"), {true, 1800000000}, ""},
      {Reply::json(R"({"is_paused":false,"pause_until":1800000000})"), {false, 0}, ""},
      {Reply::json(R"({"IS_PAUSED":true,"pause_until":7})"), {true, 7}, ""},
      {Reply::json(R"({"is_paused":null})"), {false, 0}, ""},
      {Reply::json(""), {false, 0}, "Unable to parse server response: 200 OK, error: "},
      {Reply::json(R"({"is_paused":true,"pause_until":1.5})"),
       {false, 0},
       "Unable to parse server response"},
      {Reply::json(R"({"is_paused":true,"pause_until":9223372036854775808})"),
       {false, 0},
       "Unable to parse server response"},
      {Reply::json(R"({"is_paused":"yes"})"), {false, 0}, "Unable to parse server response"},
      {Reply::code(500), {false, 0}, "unable to check pause status: could not successfully"},
  };
  for (const auto& c : cases) {
    svc_.setReply(Endpoint::CheckPause, c.reply);
    clearCorvanelLogs();
    EXPECT_EQ(isPaused(), c.answer);
    if (!c.logPart.empty()) {
      EXPECT_THAT(lastLog(), HasSubstr(c.logPart));
    }
  }
  // An unreadable configuration counts as paused.
  std::filesystem::remove(settings().configFileStore);
  // This is the reverse of a failed request, which counts as not paused. It comes last because the
  // cases above need the file.
  EXPECT_EQ(isPaused(), (std::pair<bool, std::int64_t>{true, 0}));
}

TEST_F(Service, UnregisterAndDiscovery) {
  const std::string config =
      "uid=u1\npassword=p1\nnode_url=" + svc_.nodeBase() + "\n" + "log_file=\n";
  writeConfig(config);
  deleteDevice();
  EXPECT_THAT(lastLog(), HasSubstr("your server unregistered from Velmoria successfully"));
  EXPECT_EQ(svc_.requestsTo(Endpoint::Uninstall).at(0).path,
            "/corvanel-api/v2/server/u1/uninstall");
  // Unregistering leaves the local configuration as it was, so the same uid and password serve the
  // calls that follow.
  EXPECT_EQ(testing::readFile(settings().configFileStore), config);
  svc_.setReply(Endpoint::Uninstall, Reply::code(500));
  deleteDevice();
  EXPECT_THAT(lastLog(), HasSubstr("could not connect to Velmoria to unregister your server"));

  manualDiscoveryRequest();
  EXPECT_THAT(lastLog(), HasSubstr("Discovery request is being processed by velmoria."));
  const auto scans = svc_.requestsTo(Endpoint::ScanIp);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].method, "POST");
  EXPECT_EQ(scans[0].header("Password"), "p1");
  svc_.setReply(Endpoint::ScanIp, Reply::code(500, "boom"));
  manualDiscoveryRequest();
  // The answer body "boom" is left out here and appears only in verbose mode, as checked below.
  EXPECT_EQ(lastLog().substr(20),
            "Could not send the request to velmoria. HTTP status: 500 Internal Server Error ");
  setVerbose(true);
  manualDiscoveryRequest();
  EXPECT_THAT(lastLog(), HasSubstr("500 Internal Server Error, Response: boom "));
}

// Package managers that only note their calls.
class SelfUpdate : public Service {
 protected:
  void update(std::int64_t now) { updateCorvanel(now, fake_.commands()); }
  const std::string& calls() const { return fake_.calls; }

  testing::FakeUpdateCommands fake_;
};

TEST_F(SelfUpdate, OncePerDayEveryManagerFound) {
  fake_.installed = {"yum", "dnf"};
  std::int64_t now = 1'700'000'000;
  update(now);
  EXPECT_EQ(calls(), "yum install -y corvanel\ndnf install -y corvanel\n");
  now += 600;
  update(now);
  EXPECT_EQ(calls(), "yum install -y corvanel\ndnf install -y corvanel\n");
  now = 1'700'000'000 + 25 * 3600;
  update(now);
  EXPECT_EQ(calls(),
            "yum install -y corvanel\ndnf install -y corvanel\n"
            "yum install -y corvanel\ndnf install -y corvanel\n");
}

TEST_F(SelfUpdate, TheDailyLimitCountsAttemptsOfOtherProcessesButNotTimesAhead) {
  fake_.installed = {"yum"};
  std::int64_t now = 1'700'000'000;
  // Another process (a `test` run, the agent before a restart) tried an hour ago.
  ASSERT_TRUE(setItemInLocalStorage(kLastUpdateAttemptItem, std::to_string(now - 3600)));
  update(now);
  EXPECT_EQ(calls(), "");
  now += 24 * 3600;
  update(now);
  EXPECT_EQ(calls(), "yum install -y corvanel\n");
  EXPECT_EQ(getItemFromLocalStorage(kLastUpdateAttemptItem).value(), std::to_string(now));

  // A time ahead of the clock (one that was set wrong) holds nothing back.
  runtime().lastUpdateAttempt = 0;
  ASSERT_TRUE(setItemInLocalStorage(kLastUpdateAttemptItem, std::to_string(now + 10 * 86400)));
  now += 25 * 3600;
  update(now);
  EXPECT_EQ(calls(), "yum install -y corvanel\nyum install -y corvanel\n");
}

// The host's own commands, with package managers replaced by scripts on the search path that log
// their arguments: real children, so their exit statuses reach the row.
TEST_F(SelfUpdate, TwoStepRowsStopAtAFailedIndexRefresh) {
  const auto bin = scoped_.home().path() / "bin";
  std::filesystem::create_directories(bin);
  const std::string log = (bin / "calls.log").string();
  for (const auto& [name, failOnArg] :
       std::vector<std::pair<std::string, std::string>>{{"apt", "update"}, {"zypper", ""}}) {
    std::string script = "#!/bin/sh\necho \"" + name + " $*\" >> " + log + "\n";
    if (!failOnArg.empty()) script += "[ \"$1\" = \"" + failOnArg + "\" ] && exit 100\n";
    testing::writeFile(bin / name, script + "exit 0\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  testing::ScopedEnv path("PATH", bin.string());
  updateCorvanel(1'700'000'000, hostUpdateCommands());
  EXPECT_EQ(testing::readFile(log),
            "apt update\n"
            "zypper --non-interactive refresh\n"
            "zypper --non-interactive install -y corvanel\n");
  const auto logs = copyCorvanelLogs();
  const std::string all = ::testing::PrintToString(logs);
  EXPECT_THAT(all, HasSubstr("trying to update corvanel..."));
  EXPECT_THAT(all, HasSubstr("apt update && apt install -y corvanel ..."));
  EXPECT_THAT(all, HasSubstr("failed to update corvanel:  exit status 100 "));
  EXPECT_THAT(all, HasSubstr("zypper --non-interactive refresh && zypper --non-interactive "
                             "install -y corvanel ..."));
}

}  // namespace
}  // namespace corvanel
