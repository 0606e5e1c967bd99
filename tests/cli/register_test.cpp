// `register` and the other service commands of the built binary against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

// Each test has a fresh home and its own fake service, so request counts start at zero and a
// configuration file exists only if the test or the command wrote it.
class Register : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, testing::EnvList extra = {}) const {
    args.insert(args.begin(), CORVANEL_BINARY);
    // The service's address is handed over through the environment, so the commands talk to svc_.
    // KEY-local differs from every key the tests pass with -k, which shows which of the two was
    // used.
    testing::EnvList env = {{"PATH", "/usr/bin:/bin"},
                            {"corvanel_app_env", "localRemote"},
                            {"CORVANEL_DEV_HOME", home_.path().string()},
                            {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()},
                            {"corvanel_api_key_local", "KEY-local"}};
    for (auto& kv : extra) env.push_back(kv);
    return testing::runProgram(args, env);
  }
  std::string configPath() const { return home_.file("corvanel_remote_local.conf"); }
  std::string config() const { return testing::readFile(configPath()); }

  testing::TempDir home_;
  fake::FakeService svc_;
};

TEST_F(Register, EndToEnd) {
  // Starts from an older registration, so the test can tell which values are replaced, cleared or
  // kept.
  testing::writeFile(configPath(), "uid=old\npassword=old\nnode_url=http://old/\nlog_file=/l\n");
  const RunResult r = run(
      {"register", "-k", "ignored-in-development", "-d", "-c", "-3", "-g", "web <&>", "-p", "-6"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Validating API key ...\n"
            "API key is valid ...\n"
            "Adding your server to Velmoria ...\n"
            "Collecting Server Info ...\n"
            "Contacting Velmoria service ...\n"
            "Your server is now registered. Please visit app.velmoria.com.\n");

  // The development environment takes its key from the environment.
  const auto checks = svc_.requestsTo(Endpoint::ValidateKey);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].id, "KEY-local");
  EXPECT_EQ(checks[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(checks[0].header("Content-Type"), "multipart/form-data");

  const auto adds = svc_.requestsTo(Endpoint::ServerAdd);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].header("Authorization"), "Bearer KEY-local");
  // ordered_json keeps the keys in the order they were sent. Plain json would sort them and give
  // hostname, ips, platform, preferences, region, hiding the order checked below.
  const auto body = nlohmann::ordered_json::parse(adds[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ips", "hostname", "preferences", "platform", "region"}));
  EXPECT_EQ(body["region"], 0);
  EXPECT_EQ(body["platform"], 0);
  // In development every address counts, loopback included.
  EXPECT_THAT(body["ips"].get<std::vector<std::string>>(), ::testing::Contains("127.0.0.1"));
  std::vector<std::string> prefKeys;
  for (const auto& [k, v] : body["preferences"].items()) prefKeys.push_back(k);
  EXPECT_EQ(prefKeys,
            (std::vector<std::string>{"group", "subgroup", "notification", "auto_discovery",
                                      "auto_trigger", "auto_update", "module_ping", "module_http",
                                      "module_dns", "module_ftp", "module_smtp", "module_imap",
                                      "module_pop3", "ipv4", "ipv6", "heartbeat"}));
  // The group name holds characters that are special in HTML and must come through the JSON
  // unchanged.
  EXPECT_EQ(body["preferences"]["group"], "web <&>");
  // The switches travel as the strings "true" and "false", not as JSON booleans.
  EXPECT_EQ(body["preferences"]["auto_discovery"], "true");
  EXPECT_EQ(body["preferences"]["module_ping"], "true");
  EXPECT_EQ(body["preferences"]["ipv6"], "true");
  EXPECT_EQ(body["preferences"]["ipv4"], "false");

  // The new identity, no node yet, the log file kept.
  const auto answer = nlohmann::json::parse(adds[0].responseBody);
  // The expected identity is read from the answer the fake service recorded, so the test needs no
  // fixed uid or password.
  EXPECT_EQ(config(), "uid=" + answer["uid"].get<std::string>() + "\npassword=" +
                          answer["password"].get<std::string>() + "\nnode_url=\nlog_file=/l\n");
}

TEST_F(Register, KeyCheckRefusals) {
  struct Case {
    Reply reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Reply::code(401),
       "Unable to validate API key. Server responded with status 401 "
       "Unauthorized\n"},
      {Reply::raw("HTTP/1.1 200 Ok", "{}"),
       "Unable to validate API key. Server responded with status 200 Ok\n"},
      {Reply::json(R"({"e":"no_access invalid_key"})"), "Your API key is invalid.\n"},
      {Reply::json("no_access"), "You don't have access to add a server.\n"},
      {Reply::json("reached_maximum"),
       "You have reached the maximum number of servers you can add.\n"},
      {Reply::json("unconfirmed_email"),
       "You have to confirm your accounts Email address first.\n"},
  };
  for (const auto& c : cases) {
    svc_.setReply(Endpoint::ValidateKey, c.reply);
    const RunResult r = run({"register", "-k", "K"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Validating API key ...\n" + c.line);
  }
  EXPECT_EQ(svc_.countTo(Endpoint::ServerAdd), 0u);
  EXPECT_EQ(config(), "");
}

TEST_F(Register, BadRegistrationAnswersChangeNothingAndHideThePassword) {
  testing::writeFile(configPath(), "uid=keep\npassword=keep\nnode_url=\nlog_file=\n");
  struct Case {
    Reply reply;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Reply::json(R"({"uid":5,"password":"s3cret-new"})"),
       "Unable to parse server response: 200 OK, Response: "},
      {Reply::json(R"({"uid":"u","password":"s3cret-new)"),
       "Unable to parse server response: 200 OK, Response: "},
      {Reply::json(R"({"uid":"u","password":"s3cret#new"})"), "Could not update config file: "},
      {Reply::code(500, R"({"password":"s3cret-new"})"),
       "Unable to register your server. HTTP status: 500 Internal Server Error, Response: "},
  };
  for (const auto& c : cases) {
    svc_.setReply(Endpoint::ServerAdd, c.reply);
    const RunResult r = run({"register", "-k", "K"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.line));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("s3cret")));
    EXPECT_THAT(r.out, Not(HasSubstr("now registered")));
    EXPECT_EQ(config(), "uid=keep\npassword=keep\nnode_url=\nlog_file=\n");
  }
}

// Reads the command lines of all processes whose arguments hold marker.
std::vector<std::string> commandLinesWith(const std::string& marker) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // The arguments in cmdline are separated by NUL bytes. They become spaces so that a caller can
    // search for text spanning two arguments, such as "-k" and its value.
    std::string cmdline = testing::readFile(entry.path() / "cmdline");
    if (cmdline.find(marker) == std::string::npos) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.push_back(cmdline);
  }
  return out;
}

TEST_F(Register, ApiKeyIsHiddenFromTheProcessList) {
  // Holds the key check open for three seconds, which keeps the command alive while its arguments
  // are read.
  svc_.setReply(Endpoint::ValidateKey, Reply::hanging(std::chrono::milliseconds(3000)));
  // The process id keeps other runs of this test on the same machine from matching. The marker
  // reaches the command line as the group name.
  const std::string marker = "group-marker-" + std::to_string(::getpid());
  std::vector<std::string> seen;
  // run() blocks until the command ends, so the process list has to be read from a second thread.
  // It waits for the key check to arrive, by which time the arguments must already be masked. If
  // no request comes within ten seconds, seen stays empty and the size check fails.
  std::thread watcher([&] {
    if (svc_.waitForRequests(Endpoint::ValidateKey, 1, std::chrono::seconds(10))) {
      seen = commandLinesWith(marker);
    }
  });
  const RunResult r = run({"register", "-g", marker, "-k", "TOPSECRETKEY"});
  // seen is written by the watcher without a lock, so it may be read only after this join.
  watcher.join();
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("TOPSECRETKEY")));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], Not(HasSubstr("TOPSECRETKEY")));
  // Twelve stars for the twelve characters of TOPSECRETKEY. The typed key has to be masked even
  // though development uses the one from the environment.
  EXPECT_THAT(seen[0], HasSubstr("-k ************"));
}

TEST_F(Register, CoreThatNeverAnswersTimesOut) {
  svc_.setReply(Endpoint::ValidateKey, Reply::hanging());
  // A steady clock, so a change of the system time during the run cannot distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run({"register", "-k", "K"});
  const auto took = std::chrono::steady_clock::now() - start;
  // With no answer there is no status code, so the message carries the word "error" in its place.
  EXPECT_THAT(r.out, HasSubstr("Unable to validate API key. Server responded with status error"));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(Register, ServiceCommandsNeedAnIdentity) {
  // The uid is set and only the password is empty: one missing half is enough to refuse.
  testing::writeFile(configPath(), "uid=u1\npassword=\n");
  for (const char* cmd : {"unpause", "discover", "pause"}) {
    const RunResult r = run({cmd});
    // Unlike a refused registration, a missing identity ends with exit code 1.
    EXPECT_EQ(r.exitCode, 1) << cmd;
    EXPECT_THAT(r.err, HasSubstr("uid or password is empty in corvanel.conf"));
  }
  // Checked after all three commands: they must stop before contacting the service at all.
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(Register, DiscoverLooksTheNodeUpFirst) {
  // There is no node_url line, so discover has to ask the service for a node before it can send
  // its request.
  testing::writeFile(configPath(), "uid=u1\npassword=p1\n");
  RunResult r = run({"discover"});
  EXPECT_THAT(r.err, HasSubstr("The nearest node to your server has been assigned..."));
  EXPECT_THAT(r.err, HasSubstr("Discovery request is being processed by velmoria."));
  EXPECT_EQ(svc_.countTo(Endpoint::ScanIp), 1u);
  // The node is saved to the configuration, in a line the file did not have before.
  EXPECT_THAT(config(), HasSubstr("node_url=" + svc_.nodeBase() + "\n"));
}

}  // namespace
}  // namespace corvanel
