// The fake monitoring service itself, driven by a plain HTTP client and by raw sockets where the
// exact bytes on the wire matter (status lines, 100-continue, chunked bodies, hanging answers).
#include "fake_service/fake_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::fake {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A connected loopback socket with a receive time limit, closed on destruction.
class RawClient {
 public:
  // A failed connect is neither thrown nor asserted here; it only leaves connected_ false for the
  // test to check, and a later send() on the unconnected socket fails its own assertion.
  RawClient(std::uint16_t port, std::chrono::milliseconds recvLimit = 5s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A timeval wants whole seconds and a microsecond part below one million, so 1500 ms splits
    // into 1 s and 500000 us.
    timeval tv{static_cast<time_t>(recvLimit.count() / 1000),
               static_cast<suseconds_t>(recvLimit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Copying is deleted because two objects holding the same descriptor would both close it.
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // A short write counts as a failure. MSG_NOSIGNAL turns a write to a closed peer into an error
  // return, where SIGPIPE would end the whole test program. ASSERT_EQ leaves only this function,
  // so the calling test carries on after a failure.
  void send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until `until` is seen, the peer closes, or the receive limit passes.
  std::string readUntil(std::string_view until = {}) {
    // Bytes that arrive in the same recv after the marker are returned too; they are not kept for
    // the next call.
    std::string got;
    char buf[4096];
    // The empty check must come first, because searching for an empty string succeeds at position
    // 0 and would end the loop before anything was read. The search covers all text so far, so a
    // marker split over two recv calls is still found.
    while (until.empty() || got.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Whatever came before the close or the time limit is still returned. When the marker ends
      // the loop instead, lastRecv_ keeps its earlier value.
      if (n <= 0) {
        lastRecv_ = n;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // 0 when the last read ended on the peer closing, -1 on the time limit.
  ssize_t lastRecv() const { return lastRecv_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Starts at a value that no finished read leaves behind, so a check for 0 cannot pass before a
  // read has really ended.
  ssize_t lastRecv_ = 1;
};

// Without a line end, find gives npos and substr then returns the whole text, so an incomplete
// answer shows up in full in the failure message.
std::string firstLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}
// The 4 skips the blank line's own bytes. A response without a blank line and one with an empty
// body both give an empty string, and chunked framing would not be removed.
std::string bodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string{} : response.substr(p + 4);
}

TEST(FakeServiceTest, AddressesPointAtTheListeningPort) {
  FakeService fake;
  // Every address below is built from this port, so the test stops here when there is none.
  ASSERT_NE(fake.port(), 0);
  std::string hp = "127.0.0.1:" + std::to_string(fake.port());
  EXPECT_EQ(fake.hostPort(), hp);
  EXPECT_EQ(fake.coreBase(), "http://" + hp + "/corvanel-api/v2/");
  EXPECT_EQ(fake.nodeAddress(), "http://" + hp + "/node");
  EXPECT_EQ(fake.nodeBase(), "http://" + hp + "/node/corvanel/v2/");
  // A taken port is refused rather than silently shared.
  EXPECT_THROW(FakeService second(fake.port()), std::runtime_error);
}

TEST(FakeServiceTest, DefaultAnswersAreThoseOfAHealthyService) {
  FakeService fake;
  httplib::Client client("127.0.0.1", fake.port());
  const std::string core = "/corvanel-api/v2/";
  const std::string node = "/node/corvanel/v2/";

  struct Case {
    std::string method, path;
    Endpoint endpoint;
    int status;
    std::string body;  // exact body; empty = checked separately below
  };
  // The last rows tell two refusals apart: a path that matches no endpoint gives 404 and is
  // recorded as Unknown, while a known path with the wrong method gives 405 and is still recorded
  // under its endpoint. The statistics path under the core base belongs to the first kind.
  const std::vector<Case> cases = {
      {"GET", core + "validate-key/u1", Endpoint::ValidateKey, 200, "{}"},
      {"GET", core + "server/u1", Endpoint::NodeLookup, 200,
       R"({"node_url":")" + fake.nodeAddress() + R"("})"},
      {"GET", core + "server/u1/pause?pause_until=5", Endpoint::Pause, 200, "{}"},
      {"GET", core + "server/u1/unpause", Endpoint::Unpause, 200, "{}"},
      {"GET", core + "server/u1/check-pause", Endpoint::CheckPause, 200,
       R"({"is_paused":false,"pause_until":0})"},
      {"GET", core + "server/u1/uninstall", Endpoint::Uninstall, 200, "{}"},
      {"POST", node + "server/u1/statistics/add", Endpoint::Statistics, 200,
       R"({"update":false,"last_version":"2.8.2"})"},
      {"POST", node + "server/u1/scan-ip", Endpoint::ScanIp, 200, "{}"},
      // A node address stored with a trailing "/" doubles it; the node still answers.
      {"POST", "/node//corvanel/v2/server/u1/statistics/add", Endpoint::Statistics, 200,
       R"({"update":false,"last_version":"2.8.2"})"},
      {"GET", "/corvanel-api/v1/server/u1", Endpoint::Unknown, 404, ""},
      {"GET", core + "server/u1/statistics/add", Endpoint::Unknown, 404, ""},
      {"POST", core + "server/u1", Endpoint::NodeLookup, 405, ""},
      {"GET", node + "server/u1/scan-ip", Endpoint::ScanIp, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Without this the records of earlier rows would pile up and the size check below would fail
    // from the second row on.
    fake.clear();
    auto res = c.method == "GET" ? client.Get(c.path) : client.Post(c.path, "", "application/json");
    // A transport failure leaves no response to dereference, so the row cannot go on after one.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.status == 200) {
      EXPECT_EQ(res->reason, "OK");
    }
    auto recorded = fake.requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].endpoint, c.endpoint);
    EXPECT_EQ(recorded[0].status, c.status);
    // Compared with what the client received, so the error rows are covered too although the table
    // does not spell out their bodies.
    EXPECT_EQ(recorded[0].responseBody, res->body);
    if (c.endpoint != Endpoint::Unknown) {
      EXPECT_EQ(recorded[0].id, "u1");
    }
  }

  // Each registration hands out its own identity.
  auto first = client.Post(core + "server/add", "{}", "application/json");
  // Both requests are identical, so any difference in the answers comes from the service.
  auto second = client.Post(core + "server/add", "{}", "application/json");
  ASSERT_TRUE(first && second);
  auto a = Json::parse(first->body), b = Json::parse(second->body);
  // at() throws on a missing key, so an answer that lacks a member fails the test instead of
  // passing as an empty value.
  for (const auto& j : {a, b}) {
    ASSERT_TRUE(j.at("uid").is_string() && j.at("password").is_string());
    EXPECT_FALSE(j["uid"].get<std::string>().empty());
    EXPECT_FALSE(j["password"].get<std::string>().empty());
    EXPECT_EQ(j.at("node_url"), "");
    EXPECT_EQ(j.at("log_file"), "");
  }
  EXPECT_NE(a["uid"], b["uid"]);
  EXPECT_NE(a["password"], b["password"]);
}

TEST(FakeServiceTest, RecordsRequestsAsReceived) {
  FakeService fake;
  httplib::Client client("127.0.0.1", fake.port());
  // The third name has odd capitals so that the test can tell a stored original spelling from a
  // normalised one.
  httplib::Headers headers = {{"Uid", "u7"}, {"Password", "secret"}, {"x-MiXeD", "v"}};
  auto res =
      client.Get("/corvanel-api/v2/server/u7/pause?pause_until=1700000000&note=a%20b%2Bc", headers);
  ASSERT_TRUE(res);
  const std::string payload = R"({"data":{"all_processes":[]}})";
  ASSERT_TRUE(client.Post("/node/corvanel/v2/server/u7/statistics/add", headers, payload,
                          "application/json"));

  auto all = fake.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].sequence, all[1].sequence);
  const auto& pause = all[0];
  EXPECT_EQ(pause.method, "GET");
  EXPECT_EQ(pause.path, "/corvanel-api/v2/server/u7/pause");
  // The raw query stays undecoded while the map holds decoded values: "a%20b%2Bc" becomes "a b+c".
  // Decoding in the wrong order would turn the %2B into a plus and then into a space.
  EXPECT_EQ(pause.rawQuery, "pause_until=1700000000&note=a%20b%2Bc");
  EXPECT_EQ(pause.query.at("pause_until"), "1700000000");
  EXPECT_EQ(pause.query.at("note"), "a b+c");
  EXPECT_EQ(pause.header("password"), "secret");  // looked up without regard to case
  EXPECT_EQ(pause.header("Absent"), std::nullopt);
  bool mixedCaseKept = false;
  // The list is walked by hand because header() ignores case and so cannot show whether the
  // spelling was kept.
  for (const auto& [name, value] : pause.headers)
    mixedCaseKept |= name == "x-MiXeD" && value == "v";
  EXPECT_TRUE(mixedCaseKept);

  auto stats = fake.requestsTo("statistics");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].method, "POST");
  EXPECT_EQ(stats[0].body, payload);
  EXPECT_EQ(stats[0].header("Content-Type"), "application/json");
  EXPECT_EQ(fake.countTo(Endpoint::Pause), 1u);

  fake.clear();
  EXPECT_TRUE(fake.requests().empty());
  // An unknown name throws instead of giving an empty list; otherwise a misspelt name in a test
  // would look like "no requests".
  EXPECT_THROW(fake.requestsTo("no-such-endpoint"), std::invalid_argument);
}

// Bodies the way curl sends them: after waiting for "100 Continue", and chunked.
TEST(FakeServiceTest, ReadsContinuedAndChunkedBodies) {
  FakeService fake;
  const std::string path = "/node/corvanel/v2/server/u1/statistics/add";
  {
    RawClient raw(fake.port());
    ASSERT_TRUE(raw.connected());
    // The headers promise five bytes, but none are sent until the interim answer has been read.
    raw.send("POST " + path +
             " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // Stops at the blank line that ends the interim answer. The final answer cannot be mixed in,
    // since the service is still owed the body.
    EXPECT_EQ(firstLine(raw.readUntil("\r\n\r\n")), "HTTP/1.1 100 Continue");
    raw.send("hello");
    EXPECT_EQ(firstLine(raw.readUntil()), "HTTP/1.1 200 OK");
  }
  {
    RawClient raw(fake.port());
    // Chunk sizes are hexadecimal and count only the data: 4 for "wiki" and 6 for "pedia " with
    // its trailing space. The text after ";" is a chunk extension that must not reach the body,
    // and the chunk of size 0 ends it.
    raw.send("POST " + path +
             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4\r\nwiki\r\n6;ext=1\r\npedia \r\n0\r\n\r\n");
    EXPECT_EQ(firstLine(raw.readUntil()), "HTTP/1.1 200 OK");
  }
  auto stats = fake.requestsTo(Endpoint::Statistics);
  // The first exchange is over before the second client connects, so the order of the two records
  // is fixed.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].body, "hello");
  EXPECT_EQ(stats[1].body, "wikipedia ");
}

TEST(FakeServiceTest, ScriptedRepliesComeFirstThenTheStandingReply) {
  FakeService fake;
  httplib::Client client("127.0.0.1", fake.port());
  const std::string lookup = "/corvanel-api/v2/server/u1";
  // Set before the script on purpose: the scripted replies still go first, whatever was set
  // earlier.
  fake.setReply(Endpoint::NodeLookup, Reply::code(401));
  fake.script("node-lookup", {Reply::code(404), Reply::code(404), Reply::code(500, "down")});

  std::vector<int> statuses;
  // Five lookups use up the three scripted replies (404, 404, 500) and then meet the standing 401
  // twice.
  for (int i = 0; i < 5; ++i) {
    auto res = client.Get(lookup);
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
    if (i == 2) {
      EXPECT_EQ(res->body, "down");
    }
    // Reply::code(404) was given no reason phrase, so the service supplies the standard one.
    if (i == 0) {
      EXPECT_EQ(res->reason, "Not Found");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 500, 401, 401}));
  std::vector<int> recorded;
  // The records hold the status sent for each request, so they must repeat the client's list in
  // the same order.
  for (const auto& r : fake.requestsTo(Endpoint::NodeLookup)) recorded.push_back(r.status);
  EXPECT_EQ(recorded, statuses);

  // Other endpoints keep their defaults; a reset brings the default back.
  EXPECT_EQ(client.Get("/corvanel-api/v2/server/u1/unpause")->status, 200);
  fake.resetReplies();
  auto res = client.Get(lookup);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body).at("node_url"), fake.nodeAddress());
}

TEST(FakeServiceTest, SendsBodiesHeadersAndRawStatusLinesVerbatim) {
  FakeService fake;
  // "Connection: close" lets readUntil() without a marker end when the service closes, not at the
  // receive limit.
  const std::string request =
      "GET /corvanel-api/v2/server/u1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    Reply reply;
    std::string statusLine;
    std::string body;
  };
  // The lower-case name is deliberate: it has to match the default Content-Type without regard to
  // case, yet appear on the wire as written here.
  Reply withHeaders = Reply::json("not json at all");
  withHeaders.headers = {{"content-type", "text/plain"}, {"X-Extra", "1"}};
  // The lines cover an unusual reason phrase, none at all, and another protocol version, each of
  // which must reach the wire unchanged. The row with an empty body leaves the body text unchecked
  // and tests only its length header.
  const std::vector<Case> cases = {
      // A 2xx raw line keeps the endpoint's default body, so only the status text differs.
      {Reply::raw("HTTP/1.1 200 Ok"), "HTTP/1.1 200 Ok",
       R"({"node_url":")" + fake.nodeAddress() + R"("})"},
      {Reply::raw("HTTP/1.1 200"), "HTTP/1.1 200", ""},
      {Reply::raw("HTTP/1.0 404 Gone Fishing", "x"), "HTTP/1.0 404 Gone Fishing", "x"},
      {withHeaders, "HTTP/1.1 200 OK", "not json at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    fake.setReply(Endpoint::NodeLookup, c.reply);
    RawClient raw(fake.port());
    raw.send(request);
    std::string response = raw.readUntil();
    EXPECT_EQ(firstLine(response), c.statusLine);
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(response), c.body);
    }
    // The expected length is taken from the bytes that really arrived, so the header has to agree
    // with the body for replaced and default bodies alike.
    EXPECT_NE(response.find("Content-Length: " + std::to_string(bodyOf(response).size())),
              std::string::npos);
  }
  // The extra header replaced the default Content-Type instead of adding a second one.
  fake.setReply(Endpoint::NodeLookup, withHeaders);
  RawClient raw(fake.port());
  raw.send(request);
  std::string response = raw.readUntil();
  // The line ends on both sides make this match a whole header line, not part of a longer one.
  EXPECT_NE(response.find("\r\ncontent-type: text/plain\r\n"), std::string::npos);
  // The body of this reply does not contain the text either, so finding it anywhere would mean the
  // default header was still sent.
  EXPECT_EQ(response.find("application/json"), std::string::npos);
  EXPECT_NE(response.find("\r\nX-Extra: 1\r\n"), std::string::npos);

  // A client library reads the odd reason phrase as sent.
  fake.setReply(Endpoint::NodeLookup, Reply::raw("HTTP/1.1 200 Ok"));
  httplib::Client client("127.0.0.1", fake.port());
  auto res = client.Get("/corvanel-api/v2/server/u1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "Ok");
}

TEST(FakeServiceTest, HangingDelayedAndDroppedAnswers) {
  const std::string request =
      "POST /node/corvanel/v2/server/u1/statistics/add HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  {
    // Hang for a while: the client times out, the request is on record without an answer.
    FakeService fake;
    fake.setReply(Endpoint::Statistics, Reply::hanging());
    httplib::Client client("127.0.0.1", fake.port());
    // Shorter than the hang, which has no limit of its own, so it is the client that gives up.
    client.set_read_timeout(std::chrono::milliseconds(300));
    auto res = client.Post("/node/corvanel/v2/server/u1/statistics/add", "{}", "application/json");
    EXPECT_FALSE(res);
    // The service handles requests on its own side of the connection, so the record is waited for
    // and not assumed to be there.
    ASSERT_TRUE(fake.waitForRequests("statistics", 1, 1s));
    EXPECT_EQ(fake.requests()[0].status, 0);

    // A hang with a limit closes the connection without a word when the limit passes.
    fake.setReply(Endpoint::Statistics, Reply::hanging(200ms));
    RawClient limited(fake.port());
    limited.send(request);
    // The clock starts after the send, when part of the 200 ms may already have passed; the bound
    // of 150 ms below allows for that.
    auto start = Clock::now();
    EXPECT_EQ(limited.readUntil(), "");
    // 0 proves the service closed the connection; -1 would mean that the client's own 5 s limit
    // had ended the read.
    EXPECT_EQ(limited.lastRecv(), 0);
    EXPECT_GE(Clock::now() - start, 150ms);

    // A dropped request is closed at once.
    fake.setReply(Endpoint::Statistics, Reply::dropped());
    RawClient dropped(fake.port());
    dropped.send(request);
    EXPECT_EQ(dropped.readUntil(), "");
    EXPECT_EQ(dropped.lastRecv(), 0);

    // A delayed answer arrives, late.
    Reply late;
    late.delay = 300ms;
    fake.setReply(Endpoint::Statistics, late);
    // Started before the connect, so the measured time covers the full delay and the bound of 250
    // ms leaves some slack.
    start = Clock::now();
    RawClient delayed(fake.port());
    delayed.send(request);
    EXPECT_EQ(firstLine(delayed.readUntil()), "HTTP/1.1 200 OK");
    EXPECT_GE(Clock::now() - start, 250ms);
  }
  // The destructor returns promptly while clients still wait on hanging and delayed answers,
  // and they then see the connection closed.
  auto fake = std::make_unique<FakeService>();
  fake->setReply(Endpoint::Statistics, Reply::hanging());
  Reply slow;
  // Far longer than the test may take, so a destructor that sat out the delay would be plainly
  // visible.
  slow.delay = 1h;
  fake->setReply(Endpoint::ScanIp, slow);
  // If the service left a connection open, the reads at the end would run into this limit and
  // report -1 instead of 0.
  RawClient hanging(fake->port(), 10s);
  hanging.send(request);
  RawClient delayed(fake->port(), 10s);
  delayed.send("POST /node/corvanel/v2/server/u1/scan-ip HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // Both requests must be on record before the teardown; otherwise the destructor might run with
  // no answer pending and the test would prove nothing.
  ASSERT_TRUE(fake->waitForRequests(Endpoint::Statistics, 1, 2s));
  ASSERT_TRUE(fake->waitForRequests(Endpoint::ScanIp, 1, 2s));
  auto start = Clock::now();
  fake.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  // The client sockets outlive the service, so they can still be read after it is gone.
  EXPECT_EQ(hanging.readUntil(), "");
  EXPECT_EQ(hanging.lastRecv(), 0);
  EXPECT_EQ(delayed.readUntil(), "");
  EXPECT_EQ(delayed.lastRecv(), 0);
}

TEST(FakeServiceTest, CheckPauseReflectsTheLastAnsweredPauseOrUnpause) {
  FakeService fake;
  httplib::Client client("127.0.0.1", fake.port());
  const std::string base = "/corvanel-api/v2/server/u1/";
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. A failed call yields
  // a null Json, which differs from every expected object, so the comparison fails without
  // touching a missing response.
  auto check = [&] {
    auto res = client.Get(base + "check-pause");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body) : Json{};
  };
  EXPECT_EQ(check(), Json::parse(R"({"is_paused":false,"pause_until":0})"));

  ASSERT_EQ(client.Get(base + "pause?pause_until=1900000000")->status, 200);
  EXPECT_EQ(check(), Json::parse(R"({"is_paused":true,"pause_until":1900000000})"));
  // pauseState() shows the same state that check-pause reports over HTTP.
  EXPECT_TRUE(fake.pauseState().isPaused);

  // An unpause the service refused leaves the state alone.
  fake.setReply(Endpoint::Unpause, Reply::code(500));
  ASSERT_EQ(client.Get(base + "unpause")->status, 500);
  EXPECT_EQ(check()["is_paused"], true);

  fake.resetReplies();
  ASSERT_EQ(client.Get(base + "unpause")->status, 200);
  // A successful unpause clears the time as well as the flag.
  EXPECT_EQ(check(), Json::parse(R"({"is_paused":false,"pause_until":0})"));

  // Sets the state without any request; 42 comes back as given.
  fake.setPauseState({true, 42});
  EXPECT_EQ(check(), Json::parse(R"({"is_paused":true,"pause_until":42})"));
}

TEST(FakeServiceTest, WaitForRequestsSeesRequestsFromOtherThreads) {
  FakeService fake;
  EXPECT_FALSE(fake.waitForRequests(Endpoint::ScanIp, 1, 50ms));
  std::thread sender([&] {
    httplib::Client client("127.0.0.1", fake.port());
    // The results are ignored here; the main thread judges by the number of requests recorded.
    for (int i = 0; i < 3; ++i) client.Post("/node/corvanel/v2/server/u1/scan-ip", "", "");
  });
  // EXPECT, not ASSERT: leaving the test early would destroy a thread that is still joinable,
  // which terminates the program.
  EXPECT_TRUE(fake.waitForRequests("scan-ip", 3, 5s));
  sender.join();
  // After the join all three posts are finished, so a fourth request can no longer arrive and the
  // wait has to run out.
  EXPECT_FALSE(fake.waitForRequests(Endpoint::ScanIp, 4, 50ms));
  // "scan" is only the start of "scan-ip"; names must match in full.
  EXPECT_THROW(fake.waitForRequests("scan", 1, 1ms), std::invalid_argument);
}

}  // namespace
}  // namespace corvanel::fake
