// The privilege checks' readings of what the servers answer, on the forms the real servers did
// not show in the server tests: older answer shapes, grants that look close but do not count,
// answers that cannot be read (which must say so, never pass for "nothing missing").
#include "integrations/privilege_advice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integrations/mongo/privileges.h"
#include "integrations/rabbitmq/privileges.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;

TEST(RabbitmqPrivileges, TagsAsAListOrAsOldBrokersText) {
  auto listed = parseRabbitmqWhoami(R"({"name":"w","tags":["management","policymaker"]})");
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->tags, ElementsAre("management", "policymaker"));
  auto text = parseRabbitmqWhoami(R"({"name":"w","tags":"management, policymaker"})");
  ASSERT_TRUE(text);
  EXPECT_THAT(text->tags, ElementsAre("management", "policymaker"));
  auto none = parseRabbitmqWhoami(R"({"name":"w","tags":""})");
  ASSERT_TRUE(none);
  EXPECT_EQ(rabbitmqMonitoringCommand(*none), "rabbitmqctl set_user_tags 'w' monitoring");
  EXPECT_FALSE(parseRabbitmqWhoami(R"({"tags":[]})"));
  EXPECT_FALSE(parseRabbitmqWhoami("<html>"));

  EXPECT_THAT(rabbitmqVhostsWithoutAccess({"/", "side", "b"}, {"b", "/"}), ElementsAre("side"));
  EXPECT_EQ(rabbitmqReadCommand("it's", "$(x)"),
            "rabbitmqctl set_permissions -p 'it'\\''s' '$(x)' '' '' '.*'");
}

TEST(MongoPrivileges, ServerStatusOnTheClusterOrTheRoleToGrant) {
  const std::string user = R"("authenticatedUsers":[{"user":"m\"x","db":"ops"}])";
  auto covered = mongoPrivilegesFromStatus(
      "Warning: a note of the shell\n"
      R"({"authInfo":{)" +
      user +
      R"(,"authenticatedUserPrivileges":[)"
      R"({"resource":{"db":"","collection":""},"actions":["find"]},)"
      R"({"resource":{"cluster":true},"actions":["top","serverStatus"]}]},"ok":1})");
  ASSERT_TRUE(covered) << covered.error().message;
  EXPECT_TRUE(covered->missing.empty());

  // serverStatus on a database, not the cluster, does not count.
  auto missing = mongoPrivilegesFromStatus(
      R"({"authInfo":{)" + user +
      R"(,"authenticatedUserPrivileges":[)"
      R"({"resource":{"db":"admin","collection":""},"actions":["serverStatus"]}]},"ok":1})");
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->missing.size(), 1u);
  EXPECT_EQ(missing->missing[0].grant, R"(db.getSiblingDB("ops").grantRolesToUser("m\"x", )"
                                       R"([{role: "clusterMonitor", db: "admin"}]))");

  // Without privileges listed (an old server, or not signed in): no verdict at all.
  EXPECT_FALSE(mongoPrivilegesFromStatus(R"({"authInfo":{)" + user + "},\"ok\":1}"));
  EXPECT_FALSE(mongoPrivilegesFromStatus(
      R"({"authInfo":{"authenticatedUsers":[],"authenticatedUserPrivileges":[]},"ok":1})"));
  EXPECT_FALSE(mongoPrivilegesFromStatus("MongoServerError: not authorized"));
}

TEST(PrivilegeAdvice, LinesForMissingAndForAnUncheckedAccount) {
  PrivilegeCheck check;
  EXPECT_TRUE(privilegeAdviceLines(check).empty());
  check.missing.push_back({"PROCESS", "why", "GRANT PROCESS ON *.* TO `u`@`%`;"});
  EXPECT_THAT(privilegeAdviceLines(check),
              ElementsAre("missing privilege: PROCESS (why)",
                          "  grant it with: GRANT PROCESS ON *.* TO `u`@`%`;"));
  EXPECT_THAT(privilegeAdviceLines(privilegesUnchecked("timeout")),
              ElementsAre("could not check privileges: timeout"));
}

}  // namespace
}  // namespace corvanel
