// Exit statuses of the built binary against the fake service: a command whose outcome is a
// failure ends with status 1 and prints what it always printed; success stays 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::Reply;
using ::testing::HasSubstr;
using testing::RunResult;

struct Case {
  std::vector<std::string> args;
  std::vector<std::pair<Endpoint, Reply>> replies;
  int status;
  std::string text;  // printed on standard output or error, as before
  std::optional<std::string> input = std::nullopt;
  bool registered = true;
};

class ExitStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service manager answers that the agent's service is active.
    std::filesystem::create_directories(bin_);
    testing::writeFile(bin_ / "systemctl", "#!/bin/sh\necho active\n");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
  }

  void runAll(const std::vector<Case>& cases) {
    const std::string config = home_.file("corvanel_remote_local.conf");
    for (const Case& c : cases) {
      std::string trace;
      for (const auto& a : c.args) trace += a + " ";
      SCOPED_TRACE(trace + "| " + c.text);
      svc_.resetReplies();
      for (const auto& [endpoint, reply] : c.replies) svc_.setReply(endpoint, reply);
      testing::writeFile(
          config, c.registered ? "uid=u1\npassword=p1\nnode_url=" + svc_.nodeBase() + "\n" : "");
      std::filesystem::remove(home_.file("integrations/nginx_integration.conf"));

      std::vector<std::string> argv = c.args;
      argv.insert(argv.begin(), CORVANEL_BINARY);
      const RunResult r = testing::runProgram(argv,
                                              {{"PATH", bin_.string() + ":/usr/bin:/bin"},
                                               {"corvanel_app_env", "localRemote"},
                                               {"CORVANEL_DEV_HOME", home_.path().string()},
                                               {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()},
                                               {"corvanel_api_key_local", "KEY-local"}},
                                              c.input);
      EXPECT_EQ(r.exitCode, c.status) << r.out << r.err;
      EXPECT_THAT(r.out + r.err, HasSubstr(c.text));
    }
  }

  testing::TempDir home_;
  std::filesystem::path bin_ = home_.path() / "bin";
  fake::FakeService svc_;
};

TEST_F(ExitStatus, ServiceCommands) {
  const std::string unreachable = "could not successfully connect to velmoria core service";
  runAll({
      {{"register", "-k", "K"},
       {{Endpoint::ValidateKey, Reply::json(R"({"e":"invalid_key"})")}},
       1,
       "Validating API key ...\nYour API key is invalid.\n",
       std::nullopt,
       false},
      {{"register", "-k", "K"},
       {{Endpoint::ValidateKey, Reply::dropped()}},
       1,
       "Unable to validate API key. Server responded with status error\n",
       std::nullopt,
       false},
      {{"register", "-k", "K"},
       {{Endpoint::ServerAdd, Reply::code(500)}},
       1,
       "Unable to register your server. HTTP status: 500 Internal Server Error, Response: ",
       std::nullopt,
       false},
      {{"register", "-k", "K"},
       {},
       0,
       "Your server is now registered. Please visit app.velmoria.com.\n",
       std::nullopt,
       false},

      {{"pause", "2x"}, {}, 1, "time must be in the format 2w4d6h45m \n"},
      {{"pause", "-u", "1d"},
       {{Endpoint::Pause, Reply::code(500)}},
       1,
       "corvanel could not pause: " + unreachable},
      {{"pause", "0m"}, {}, 1, "pause time can not be before now \n"},
      {{"pause", "1d"}, {}, 0, "corvanel paused \n"},
      {{"unpause"}, {{Endpoint::Unpause, Reply::dropped()}}, 1, "corvanel could not unpause: "},
      {{"unpause"}, {}, 0, "corvanel unpaused \n"},

      {{"discover"},
       {{Endpoint::ScanIp, Reply::code(500)}},
       1,
       "Could not send the request to velmoria. HTTP status: 500 Internal Server Error \n"},
      {{"discover"}, {}, 0, "Discovery request is being processed by velmoria."},

      {{"unregister", "-y"},
       {{Endpoint::Uninstall, Reply::code(500)}},
       1,
       "could not connect to Velmoria to unregister your server \n"},
      {{"unregister", "-y"},
       {},
       1,
       "config file does not contain necessary data \n",
       std::nullopt,
       false},
      {{"unregister"}, {}, 1, "[y/N]:Invalid input\n", std::nullopt},
      {{"unregister"}, {}, 0, "[y/N]:", "n\n"},
      {{"unregister", "-y"}, {}, 0, "your server unregistered from Velmoria successfully \n"},
  });
}

TEST_F(ExitStatus, IntegrationMenus) {
  runAll({
      {{"integrate"}, {}, 1, "please select a service for integration: invalid input\n", "x\n"},
      // Nothing listens on port 1: the connection test fails and nothing is written.
      {{"integrate"}, {}, 1, "could not fetch nginx status", "2\nhttp://127.0.0.1:1/status\n"},
      // The answers end before the question is answered.
      {{"integrate"}, {}, 1, "(e.g. http://127.0.0.1:80/status): invalid input\n", "2\n"},
      {{"integrate"}, {}, 0, "integration setup was successful and config file updated\n", "9\n"},
      {{"integration-disable"},
       {},
       1,
       "please select an integration to disable: remove " +
           home_.file("integrations/nginx_integration.conf") + ": no such file or directory\n",
       "2\n"},
      {{"integration-disable"}, {}, 0, "\nintegration disabled successfully\n", "9\n"},
  });
}

TEST_F(ExitStatus, SelfTests) {
  runAll({
      {{"test"},
       {{Endpoint::Statistics, Reply::code(500)}},
       1,
       "Could not send data. HTTP status: 500 Internal Server Error \n"},
      {{"test"},
       {{Endpoint::Statistics, Reply::json("[]")}},
       1,
       "Unable to parse server response. Data might or might not be sent: 200 OK"},
      {{"test"}, {}, 0, "HTTP status:200 - Server data sent \n"},

      {{"diagnosis"},
       {{Endpoint::Statistics, Reply::code(502)}},
       1,
       "Send data ........................ [FAILED]\n"},
      {{"diagnosis"},
       {{Endpoint::ValidateKey, Reply::code(404)}},
       0,
       "Send data ........................ [OK]\nService .......................... [OK]\n"},

      {{"debug"},
       {{Endpoint::Statistics, Reply::code(500)}},
       1,
       "Could not send data. HTTP status: 500 Internal Server Error \n"},
      {{"debug"}, {}, 0, "HTTP status:200 - Server data sent \n"},
  });
}

}  // namespace
}  // namespace corvanel
