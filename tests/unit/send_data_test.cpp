// Posting snapshots to the fake node: result lines, counters, the sending period, the node
// look-up after a transport failure, and the self-update the node can ask for.
#include "service/send_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/snapshot.h"
#include "base/console.h"
#include "base/runtime.h"
#include "base/unix_clock.h"
#include "fake_service/fake_service.h"
#include "fake_update_commands.h"
#include "integrations/payload.h"
#include "state/local_storage.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using fake::Endpoint;
using fake::FakeService;
using fake::Reply;
using ::testing::HasSubstr;

class SendData : public ::testing::Test {
 protected:
  void SetUp() override {
    settings().coreUrl = svc_.coreBase();
    writeConfig(svc_.nodeBase());
  }
  void writeConfig(const std::string& nodeUrl) {
    testing::writeFile(settings().configFileStore,
                       "uid=u1\npassword=p1\nnode_url=" + nodeUrl + "\nlog_file=/tmp/x.log\n");
  }
  std::string lastLine() const {
    const auto logs = copyCorvanelLogs();
    // Without the time stamp "YYYY/MM/DD HH:MM:SS ".
    return logs.empty() ? "" : logs.back().substr(20);
  }
  bool printed(std::string_view line) const {
    for (const auto& l : copyCorvanelLogs()) {
      if (l.substr(20).starts_with(line)) return true;
    }
    return false;
  }
  std::string counter(std::string_view key) { return getRuntimeItem(key).value_or("absent"); }
  EncodedSnapshot snapshot() {
    serverData d;
    d.Version = "2.8.2";
    d.Logs = {"kept line"};
    d.Data.Ips = std::vector<std::string>{"192.0.2.1"};
    return encodeServerData(d);
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  FakeService svc_;
  const UnixClock clock_ = [] { return std::int64_t{1'700'000'000}; };
  testing::FakeUpdateCommands fake_;
};

TEST_F(SendData, AcceptedPost) {
  fmtPrintlnWithTime("printed after the snapshot");
  sendData(false, snapshot(), clock_, fake_.commands());
  EXPECT_EQ(lastLine(), "HTTP status:200 - Server data sent ");
  EXPECT_EQ(counter("sent_sequences"), "1");
  EXPECT_EQ(counter("failed_sequences"), "absent");
  EXPECT_EQ(runtime().sendDataStall.load(), 60);
  // The line printed after the snapshot was taken is gone; only the result line is left.
  EXPECT_EQ(copyCorvanelLogs().size(), 1u);

  const auto posts = svc_.requestsTo(Endpoint::Statistics);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/node/corvanel/v2/server/u1/statistics/add");
  EXPECT_EQ(posts[0].header("Uid"), "u1");
  EXPECT_EQ(posts[0].header("Password"), "p1");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].body, snapshot().value());
  const auto doc = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(doc["logs"], nlohmann::json::array({"kept line"}));
}

TEST_F(SendData, UndecodableAnswersChangeNoCounter) {
  for (const char* body : {"", "[]", R"({"update":"yes"})"}) {
    svc_.setReply(Endpoint::Statistics, Reply::json(body));
    sendData(false, snapshot(), clock_, fake_.commands());
    EXPECT_THAT(lastLine(), ::testing::StartsWith("Unable to parse server response. Data might or "
                                                  "might not be sent: 200 OK, error: "))
        << body;
  }
  EXPECT_EQ(lastLine(),
            "Unable to parse server response. Data might or might not be sent: 200 OK, error: "
            "json: cannot unmarshal string into field \"update\" of type bool ");
  EXPECT_EQ(counter("sent_sequences"), "absent");
  EXPECT_EQ(counter("failed_sequences"), "absent");
}

TEST_F(SendData, ServerErrorCountsAsFailedAndKeepsThePeriod) {
  svc_.setReply(Endpoint::Statistics, Reply::code(500, "boom"));
  sendData(false, snapshot(), clock_, fake_.commands());
  EXPECT_EQ(lastLine(), "Could not send data. HTTP status: 500 Internal Server Error ");
  EXPECT_EQ(counter("failed_sequences"), "1");
  EXPECT_EQ(runtime().sendDataStall.load(), 60);
  setVerbose(true);
  sendData(false, snapshot(), clock_, fake_.commands());
  EXPECT_EQ(lastLine(),
            "Could not send data. HTTP status: 500 Internal Server Error, Response: boom ");
  EXPECT_EQ(counter("failed_sequences"), "2");
}

TEST_F(SendData, OutcomeNamesStatusAndSizeButNeverTheAnswer) {
  // Verbose mode puts the answer on the printed line; the outcome, which is stored, must not
  // carry it (an answer may hold a password).
  setVerbose(true);
  const std::size_t size = snapshot().value().size();
  struct Case {
    Reply reply;
    std::string status, result;
  };
  const std::vector<Case> cases = {
      {Reply::json(R"({"update":false})"), "200 OK", "HTTP status:200 - Server data sent"},
      {Reply::code(500, R"({"password":"s3cret"})"), "500 Internal Server Error",
       "Could not send data. HTTP status: 500 Internal Server Error"},
      {Reply::json(R"({"password":"s3cret")"), "200 OK",
       "Unable to parse server response. Data might or might not be sent: 200 OK, error: "
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    svc_.setReply(Endpoint::Statistics, c.reply);
    const SendOutcome out = sendData(false, snapshot(), clock_, fake_.commands());
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.bytes, size);
  }
  writeConfig("");
  const SendOutcome none = sendData(true, snapshot(), clock_, fake_.commands());
  EXPECT_EQ(none.status, "");
  EXPECT_EQ(none.result, "NodeUrl is empty");
  EXPECT_EQ(none.bytes, 0u);
}

TEST_F(SendData, RefusedConnectionShortensThePeriodAndLooksTheNodeUp) {
  // A port nobody listens on: bind one, note it, close it.
  std::string deadNode;
  {
    FakeService gone;
    deadNode = gone.nodeBase();
  }
  writeConfig(deadNode);
  sendData(false, snapshot(), clock_, fake_.commands());
  EXPECT_TRUE(printed("Could not send data. HTTP status: error "));
  EXPECT_EQ(counter("failed_sequences"), "1");
  EXPECT_EQ(runtime().sendDataStall.load(), 5);
  EXPECT_EQ(svc_.countTo(Endpoint::NodeLookup), 1u);

  // Test mode never looks the node up.
  writeConfig(deadNode);
  sendData(true, snapshot(), clock_, fake_.commands());
  EXPECT_EQ(counter("failed_sequences"), "2");
  EXPECT_EQ(svc_.countTo(Endpoint::NodeLookup), 1u);
}

TEST_F(SendData, NoNodeKnown) {
  writeConfig("");
  sendData(true, snapshot(), clock_, fake_.commands());
  EXPECT_EQ(lastLine(), "NodeUrl is empty ");
  EXPECT_EQ(runtime().sendDataStall.load(), 5);
  EXPECT_EQ(svc_.countTo(Endpoint::Statistics), 0u);
  EXPECT_EQ(svc_.countTo(Endpoint::NodeLookup), 0u);
}

TEST_F(SendData, UnreadableConfiguration) {
  std::filesystem::remove(settings().configFileStore);
  sendData(true, snapshot(), clock_, fake_.commands());
  EXPECT_THAT(lastLine(), ::testing::StartsWith("Unable to get config: "));
  EXPECT_EQ(svc_.countTo(Endpoint::Statistics), 0u);
}

// The pass's snapshot could not be encoded: the send says so where it would have posted, after
// emptying the console list as a post does, and posts nothing.
TEST_F(SendData, NonFiniteValueIsNotPosted) {
  Data d;
  d.Statistics.CpuUsage["average"] = std::numeric_limits<double>::quiet_NaN();
  const EncodedSnapshot unencodable = encodeSnapshot(d);
  fmtPrintlnWithTime("printed after the snapshot");
  runtime().sendDataStall = 5;
  const SendOutcome out = sendData(false, unencodable, clock_, fake_.commands());
  const std::string line =
      "Could not convert server statistics to json: json: unsupported value: NaN";
  EXPECT_EQ(lastLine(), line + " ");
  EXPECT_EQ(copyCorvanelLogs().size(), 1u);
  EXPECT_EQ(out.result, line);
  EXPECT_EQ(out.status, "");
  EXPECT_EQ(out.bytes, 0u);
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(svc_.countTo(Endpoint::Statistics), 0u);
  EXPECT_EQ(runtime().sendDataStall.load(), 60);
  EXPECT_EQ(counter("sent_sequences"), "absent");
  EXPECT_EQ(counter("failed_sequences"), "absent");
}

TEST_F(SendData, UpdateRequestRunsTheSelfUpdateBeforeCounting) {
  // The package manager notes the sent counter at the time of the call.
  fake_.installed = {"yum"};
  fake_.note = [this] { return " sent=" + getRuntimeItem("sent_sequences").value_or(""); };
  svc_.setReply(Endpoint::Statistics, Reply::json(R"({"update":true,"last_version":"9.9.9"})"));
  sendData(false, snapshot(), clock_, fake_.commands());
  EXPECT_EQ(fake_.calls, "yum install -y corvanel sent=\n");
  EXPECT_EQ(counter("sent_sequences"), "1");
}

}  // namespace
}  // namespace corvanel
