// The agent's own commands end to end: `test` posts one pass to the fake node, `collect` prints
// one without any network, and `start` runs the loop in the foreground until it is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::Reply;
using ::testing::HasSubstr;
using testing::RunResult;

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

class Agent : public ::testing::Test {
 protected:
  testing::EnvList env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"corvanel_app_env", "localRemote"},
            {"CORVANEL_DEV_HOME", home_.path().string()},
            {"CORVANEL_DEV_CORE_HOST", svc_.hostPort()}};
  }
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), CORVANEL_BINARY);
    return testing::runProgram(args, env());
  }
  void writeRegistration() const {
    testing::writeFile(home_.file("corvanel_remote_local.conf"),
                       "uid=u-7\npassword=secret\nnode_url=" + svc_.nodeBase() + "\n");
  }

  testing::TempDir home_;
  fake::FakeService svc_;
};

// The integration names of a document's "integrations_status", in order.
std::vector<std::string> statusNames(const nlohmann::ordered_json& data) {
  std::vector<std::string> names;
  for (const auto& entry : data["integrations_status"]) names.push_back(entry["type_id"]);
  return names;
}

// Checks what the node relies on in a posted document: the members and integrations of the
// golden payload (which holds their order and contents) in the same order, from the real binary.
void expectPayloadShape(const nlohmann::ordered_json& doc) {
  const auto golden = nlohmann::ordered_json::parse(testing::readFile(
      std::filesystem::path(CORVANEL_FIXTURES).parent_path() / "golden" / "payload.json"));
  EXPECT_EQ(keysOf(doc), keysOf(golden));
  EXPECT_EQ(doc["version"], "2.8.2");
  EXPECT_EQ(doc["platform"], 0);
  const auto& data = doc["data"];
  EXPECT_EQ(keysOf(data), keysOf(golden["data"]));
  EXPECT_TRUE(data["log"].is_array());
  EXPECT_EQ(statusNames(data), statusNames(golden["data"]));
  EXPECT_EQ(data["integrations_status"][1]["type_id"], "Netstat");
  EXPECT_EQ(data["integrations_status"][1]["exists"], 1);
  EXPECT_EQ(keysOf(data["iis"]), keysOf(golden["data"]["iis"]));
}

TEST_F(Agent, TestPostsOnePassToTheNode) {
  writeRegistration();
  const RunResult r = run({"test"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("HTTP status:200 - Server data sent"));
  const auto posts = svc_.requestsTo(Endpoint::Statistics);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/node/corvanel/v2/server/u-7/statistics/add");
  // A strict reader: nlohmann refuses invalid UTF-8, trailing data and every malformation.
  const auto doc = nlohmann::ordered_json::parse(posts[0].body);
  expectPayloadShape(doc);
  EXPECT_EQ(testing::readFile(home_.file("run/sent_sequences")), "1");
}

TEST_F(Agent, TestReportsAFailingNode) {
  writeRegistration();
  svc_.setReply(Endpoint::Statistics, Reply::code(503));
  const RunResult r = run({"test"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Could not send data. HTTP status: 503 Service Unavailable"));
  EXPECT_EQ(testing::readFile(home_.file("run/failed_sequences")), "1");
}

TEST_F(Agent, CollectPrintsThePayloadWithoutNetworkOrState) {
  // Not registered, and a running agent's counters must stay as they are.
  std::filesystem::create_directories(home_.path() / "run");
  testing::writeFile(home_.file("run/sent_sequences"), "41");
  const RunResult r = run({"collect"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  expectPayloadShape(nlohmann::ordered_json::parse(r.out));
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_EQ(testing::readFile(home_.file("run/sent_sequences")), "41");

  const RunResult pretty = run({"collect", "--pretty"});
  ASSERT_EQ(pretty.exitCode, 0);
  EXPECT_TRUE(pretty.out.starts_with("{\n  \"data\": {\n    \"description\": {\n"));
  // "exists" follows the host's process list, which other tests running beside this one change
  // between the two runs; the rest of each entry must be the same.
  const auto settled = [](const std::string& out) {
    auto status = nlohmann::ordered_json::parse(out)["data"]["integrations_status"];
    for (auto& entry : status) entry.erase("exists");
    return status;
  };
  EXPECT_EQ(settled(pretty.out), settled(r.out));
}

TEST_F(Agent, StartRunsInTheForegroundAndPostsAtOnce) {
  writeRegistration();
  // The foreground agent ends only when killed.
  testing::EnvList e = env();
  const RunResult r = testing::runProgram({"/usr/bin/timeout", "4", CORVANEL_BINARY, "start"}, e);
  EXPECT_EQ(r.exitCode, 124) << r.err;  // timeout's status: the agent was still running
  EXPECT_GE(svc_.countTo(Endpoint::Statistics), 1u);
  EXPECT_EQ(svc_.countTo(Endpoint::CheckPause), 1u);
  EXPECT_TRUE(std::filesystem::exists(home_.file("localstorage/start_time")));
  EXPECT_EQ(testing::readFile(home_.file("run/sent_sequences")), "1");
  const std::string pid = testing::readFile(home_.file("corvanel.pid"));
  EXPECT_FALSE(pid.empty());
}

}  // namespace
}  // namespace corvanel
