// `diagnosis` and `debug` from the built binary against the fake service, with a stand-in
// `systemctl` on PATH that reports the service state the test chooses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;
using ::testing::StartsWith;

constexpr char kPassword[] = "pw-Secret-4711";
constexpr char kSeparator[] = "--------------------------------------------\n";

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    // `systemctl is-active` and `status` as systemd answers them (inactive: status 3).
    testing::writeFile(bin_ / "systemctl",
                       "#!/bin/sh\n"
                       "case \"$1\" in\n"
                       "  is-active) echo \"$FAKE_STATE\" ;;\n"
                       "  status) echo \"* corvanel.service - corvanel agent\"\n"
                       "          echo \"     Active: $FAKE_STATE\"\n"
                       "          echo \"     CGroup: corvanel: daemon --password " +
                           std::string(kPassword) +
                           "\" ;;\n"
                           "esac\n"
                           "[ \"$FAKE_STATE\" = active ] || exit 3\n");
    ::chmod((bin_ / "systemctl").c_str(), 0755);
  }
  RunResult run(const std::string& command, const std::string& state = "active",
                const std::string& path = "") const {
    return testing::runProgram({CORVANEL_BINARY, command},
                               {{"PATH", path.empty() ? bin_.string() + ":/usr/bin:/bin" : path},
                                {"FAKE_STATE", state},
                                {"corvanel_app_env", "localRemote"},
                                {"CORVANEL_DEV_HOME", home_.path().string()},
                                {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}});
  }
  void writeRegistration() const {
    testing::writeFile(
        home_.file("corvanel_remote_local.conf"),
        "uid=u-7\npassword=" + std::string(kPassword) + "\nnode_url=" + svc_.nodeBase() + "\n");
  }

  testing::TempDir home_;
  std::filesystem::path bin_ = home_.path() / "bin";
  fake::FakeService svc_;
};

TEST_F(SelfTest, DiagnosisOnAHealthyInstallation) {
  writeRegistration();
  // The dummy key is refused: any answer below 500 means the core is reachable.
  svc_.setReply(Endpoint::ValidateKey, Reply::code(404));
  const RunResult r = run("diagnosis");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Config file ...................... [OK]\n"
            "Connection to core ............... [OK]\n"
            "Connection to node ............... [OK]\n"
            "Send data ........................ [OK]\n"
            "Service .......................... [OK]\n");
  const auto core = svc_.requestsTo(Endpoint::ValidateKey);
  ASSERT_EQ(core.size(), 1u);
  EXPECT_EQ(core[0].path, "/corvanel-api/v2/validate-key/z");
  // The node check posts for the dummy server "z", the test post for the real one; the test post
  // is not counted in local storage.
  const auto posts = svc_.requestsTo(Endpoint::Statistics);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/node/corvanel/v2/server/z/statistics/add");
  EXPECT_EQ(posts[0].body, "");
  EXPECT_EQ(posts[1].path, "/node/corvanel/v2/server/u-7/statistics/add");
  EXPECT_FALSE(std::filesystem::exists(home_.file("run/sent_sequences")));
}

TEST_F(SelfTest, DiagnosisOnABrokenInstallation) {
  writeRegistration();
  svc_.setReply(Endpoint::ValidateKey, Reply::code(503));
  svc_.setReply(Endpoint::Statistics, Reply::code(502));
  const RunResult r = run("diagnosis", "inactive");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out,
            "Config file ...................... [OK]\n"
            "Connection to core ............... [FAILED]\n"
            "Connection to node ............... [FAILED]\n"
            "Send data ........................ [FAILED]\n"
            "Service .......................... [FAILED]\n"
            "\n"
            "Additionally, you can run \u2018corvanel debug\u2019 for more details\n"
            "You can always reach support@velmoria.com for help, please provide the above "
            "output\n");

  // A 200 answer the node's format does not fit is no success either.
  svc_.setReply(Endpoint::ValidateKey, Reply::code(200));
  svc_.setReply(Endpoint::Statistics, Reply::json("[]"));
  EXPECT_THAT(run("diagnosis").out, HasSubstr("Send data ........................ [FAILED]\n"));
}

TEST_F(SelfTest, DiagnosisUnregisteredWithoutSystemctl) {
  const std::filesystem::path empty = home_.path() / "empty-bin";
  std::filesystem::create_directories(empty);
  const RunResult r = run("diagnosis", "active", empty.string());
  // No node is known, so no node line; the test post ends the command for lack of credentials.
  EXPECT_EQ(r.out,
            "Config file ...................... [FAILED]\n"
            "Connection to core ............... [OK]\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("uid or password is empty"));
}

TEST_F(SelfTest, DebugReportsEverySectionAndNeverThePassword) {
  writeRegistration();
  testing::writeFile(home_.file("corvanel.log"),
                     "2024/01/31 09:05:07 first line\n"
                     "2024/01/31 09:05:08 fetched http://user:" +
                         std::string(kPassword) + "@127.0.0.1/status with " + kPassword + "\n");
  const RunResult r = run("debug");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(kPassword)));
  EXPECT_THAT(r.out, StartsWith("systemctl:\n"
                                "* corvanel.service - corvanel agent\n"
                                "     Active: active\n"
                                "     CGroup: corvanel: daemon --password ***\n" +
                                std::string(kSeparator) +
                                "corvanel.log:\n"
                                "2024/01/31 09:05:07 first line\n"
                                "2024/01/31 09:05:08 fetched http://user:***@127.0.0.1/status "
                                "with ***\n" +
                                kSeparator + "corvanel.conf:\nuid=u-7\npassword=***\nnode_url=" +
                                svc_.nodeBase() + "\n" + kSeparator +
                                "Result of Verifying uid and password, connection to node, and "
                                "test sequence\n" +
                                kSeparator + "corvanel permission:\n"));
  EXPECT_THAT(r.err, HasSubstr("HTTP status:200 - Server data sent"));
  // The program file's listing, or why there is none (standard error kept apart).
  if (std::filesystem::exists("/usr/bin/corvanel")) {
    EXPECT_THAT(r.out, HasSubstr("corvanel permission:\nResult: \n"));
  } else {
    EXPECT_THAT(r.out, HasSubstr("corvanel permission:\nexit status 2: ls: cannot access "
                                 "'/usr/bin/corvanel': No such file or directory\n"));
  }
  EXPECT_THAT(r.out, HasSubstr(std::string(kSeparator) + "process:\nResult: \n"));
  EXPECT_THAT(r.out, HasSubstr("ps aux | grep corvanel"));  // the search finds itself

  // The test post carries the service status (masked), as the console lines do.
  const auto posts = svc_.requestsTo(Endpoint::Statistics);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_THAT(posts[0].body, HasSubstr("Active: active"));
  EXPECT_THAT(posts[0].body, Not(HasSubstr(kPassword)));
}

TEST_F(SelfTest, DebugWithoutLogFileOrServiceGoesOn) {
  writeRegistration();
  const RunResult r = run("debug", "inactive");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("systemctl:\nexit status 3\n* corvanel.service"));
  EXPECT_THAT(r.out, HasSubstr("corvanel.log:\n" + std::string(kSeparator) + "corvanel.conf:\n"));
}

}  // namespace
}  // namespace corvanel
