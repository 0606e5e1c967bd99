// Registration in-process against the fake service: answers that cannot be used as an identity
// store nothing and fail, and echoed answers are short.
#include "service/add_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "base/settings.h"
#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

class AddDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().coreUrl = svc_.coreBase();
    testing::writeFile(settings().configFileStore, kKept);
  }
  std::string config() const { return testing::readFile(settings().configFileStore); }
  static std::string lastLine() {
    const auto logs = copyCorvanelLogs();
    return logs.empty() ? "" : logs.back();
  }

  static constexpr std::string_view kKept = "uid=keep\npassword=keep\nnode_url=\nlog_file=\n";
  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  fake::FakeService svc_;
};

TEST_F(AddDevice, AnswersWithoutAUsableIdentityStoreNothing) {
  struct Case {
    std::string answer, error;
  } cases[] = {
      {R"({"uid":null,"password":"p1"})", "the answer holds no uid"},
      {R"({"uid":"","password":"p1"})", "the answer holds no uid"},
      {R"({"password":"p1"})", "the answer holds no uid"},
      {R"({"uid":"u1","password":null})", "the answer holds no password"},
      {R"({"uid":"u1","password":""})", "the answer holds no password"},
      {R"({"uid":".","password":"p1"})", R"(the answer's uid "." is not usable)"},
      {R"({"uid":"..","password":"p1"})", R"(the answer's uid ".." is not usable)"},
  };
  for (const auto& c : cases) {
    svc_.setReply(Endpoint::ServerAdd, Reply::json(c.answer));
    EXPECT_FALSE(addDevice("K", 0, {})) << c.answer;
    EXPECT_THAT(lastLine(), HasSubstr("Unable to parse server response: 200 OK, Response: "));
    EXPECT_THAT(lastLine(), HasSubstr(", error: " + c.error +
                                      ". Delete your server from Velmoria panel and try again."));
    EXPECT_THAT(lastLine(), Not(HasSubstr("p1")));
    EXPECT_EQ(config(), kKept) << c.answer;
  }
  svc_.setReply(Endpoint::ServerAdd, Reply::json(R"({"uid":"u1","password":"p1"})"));
  EXPECT_TRUE(addDevice("K", 0, {}));
  EXPECT_EQ(config(), "uid=u1\npassword=p1\nnode_url=\nlog_file=\n");
}

TEST_F(AddDevice, EchoedAnswersAreShortAndMasked) {
  const std::string big = R"({"password":"s3cret","e":")" + std::string(200000, 'x') + "\"}";
  svc_.setReply(Endpoint::ServerAdd, Reply::code(500, big));
  EXPECT_FALSE(addDevice("K", 0, {}));
  const std::string line = lastLine();
  EXPECT_THAT(line, HasSubstr("Unable to register your server. HTTP status: 500 Internal Server "
                              "Error, Response: {\"password\":\"***\",\"e\":\"xxx"));
  EXPECT_THAT(line, HasSubstr("\u2026 (" + std::to_string(big.size()) + " bytes)"));
  EXPECT_LT(line.size(), 400u);
  EXPECT_EQ(config(), kKept);

  svc_.setReply(Endpoint::ValidateKey, Reply::code(401));
  EXPECT_FALSE(addDevice("K", 0, {}));
}

}  // namespace
}  // namespace corvanel
