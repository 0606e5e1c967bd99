// The RabbitMQ management API parsers on answers captured from a real broker and on broken ones,
// and the connection test and collector against an in-process stand-in for the broker (requests,
// authorization, failures, the stored time and the age of the samples asked for).
#include "integrations/rabbitmq/rabbitmq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "base/send_data_log.h"
#include "integrations/privilege_advice.h"
#include "integrations/rabbitmq/integration.h"
#include "integrations/rabbitmq/management_api.h"
#include "stats/json_encode.h"
#include "support/logged_messages.h"
#include "support/small_stack.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string fixture(const std::string& name) {
  return testing::readFile(std::string(CORVANEL_FIXTURES) + "/rabbitmq/" + name);
}

template <class T>
std::string encode(const T& value) {
  JsonWriter w;
  writeValue(w, value);
  return w.take();
}

std::vector<std::string> keys(const std::map<std::string, JsonValue>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(RabbitmqApi, CapturedAnswers) {
  const auto overview = filterRabbitmqOverview(fixture("overview.json"));
  EXPECT_THAT(keys(overview),
              ElementsAre("churn_rates", "cluster_name", "disable_stats", "enable_queue_totals",
                          "erlang_version", "listeners", "management_version", "message_stats",
                          "node", "object_totals", "product_version", "queue_totals",
                          "rabbitmq_version", "release_series_support_status"));
  EXPECT_EQ(encode(overview.at("object_totals")),
            R"({"channels":0,"connections":0,"consumers":0,"exchanges":7,"queues":1})");
  EXPECT_EQ(overview.at("management_version"), JsonValue(std::string("3.10.8")));

  const auto exchanges = parseRabbitmqExchanges(fixture("exchanges.json"));
  EXPECT_THAT(keys(exchanges),
              ElementsAre("/.amq.direct", "/.amq.fanout", "/.amq.headers", "/.amq.match",
                          "/.amq.rabbitmq.trace", "/.amq.topic", "/.direct"));
  EXPECT_EQ(encode(exchanges.at("/.direct")),
            R"({"message_stats":{"publish_in_details":{"avg":0.9230769230769231,"rate":0.6},)"
            R"("publish_out_details":{"avg":0.9230769230769231,"rate":0.6}},)"
            R"("name":"","type":"direct","vhost":"/"})");

  // The nodes answer is a bare array.
  const auto nodes = parseRabbitmqNodes(fixture("nodes.json"));
  ASSERT_TRUE(nodes);
  EXPECT_THAT(keys(*nodes), ElementsAre("try1@localhost"));
  EXPECT_THAT(encode(nodes->at("try1@localhost")),
              HasSubstr(R"("mem_used":151220224,"name":"try1@localhost",)"));

  const auto queues = parseRabbitmqQueues(fixture("queues.json"));
  EXPECT_THAT(keys(queues), ElementsAre("work"));
  EXPECT_THAT(
      encode(queues.at("work")),
      HasSubstr(R"("messages":6,"messages_paged_out":0,"messages_persistent":0,)"
                R"("messages_ram":6,"messages_ready":6,"messages_ready_details":{"rate":0.6},)"));

  EXPECT_EQ(sumRabbitmqConnectionOctets(fixture("connections.json")), RabbitmqOctets{});
}

TEST(RabbitmqApi, UnusableBodies) {
  for (const std::string body :
       {"", "<html><body>Internal error</body></html>", "{\"items\":[", "1e400", "[1,2] 3"}) {
    EXPECT_THAT(keys(filterRabbitmqOverview(body)), IsEmpty()) << body;
    EXPECT_THAT(keys(parseRabbitmqExchanges(body)), IsEmpty()) << body;
    EXPECT_EQ(parseRabbitmqNodes(body), std::nullopt) << body;
    EXPECT_THAT(keys(parseRabbitmqQueues(body)), IsEmpty()) << body;
    EXPECT_EQ(sumRabbitmqConnectionOctets(body), RabbitmqOctets{}) << body;
  }
  // JSON without usable lists: maps set but empty; the nodes map is set whenever the body is JSON.
  for (const std::string body : {"{}", R"({"items":null})", R"({"items":"x"})", "[]", "null"}) {
    EXPECT_THAT(keys(parseRabbitmqExchanges(body)), IsEmpty()) << body;
    EXPECT_THAT(keys(parseRabbitmqQueues(body)), IsEmpty()) << body;
    ASSERT_TRUE(parseRabbitmqNodes(body)) << body;
    EXPECT_THAT(keys(*parseRabbitmqNodes(body)), IsEmpty()) << body;
  }
  // An overview that is not an object has no members to take.
  EXPECT_THAT(keys(filterRabbitmqOverview(R"([{"a":1}])")), IsEmpty());
}

TEST(RabbitmqApi, ElementKeys) {
  const std::string exchanges = R"({"items":[
      {"name":"amq.topic","vhost":"/","type":"topic"},
      {"name":"","vhost":"/","type":"direct"},
      {"name":"","vhost":"","type":""},
      {"vhost":"shop"},
      {"name":"  orders\t","vhost":" shop ","type":"fanout"},
      {"name":7,"vhost":"v","type":"topic"},
      {"name":12345678901234567890,"vhost":"v"},
      {"name":1.50,"vhost":"w"},
      "not an object", null]})";
  EXPECT_THAT(keys(parseRabbitmqExchanges(exchanges)),
              ElementsAre("/.amq.topic", "/.direct", "shop.", "shop.orders",
                          "v.12345678901234567890", "v.7", "w.1.5"));
  // The whole element is the value, untrimmed.
  EXPECT_EQ(encode(parseRabbitmqExchanges(exchanges).at("shop.orders")),
            R"({"name":"  orders\t","type":"fanout","vhost":" shop "})");

  // Same-named queues in two virtual hosts: the later one wins; nameless ones are left out.
  const auto queues = parseRabbitmqQueues(R"({"items":[
      {"name":"jobs","vhost":"/","messages":1},
      {"name":" ","vhost":"/","messages":2},
      {"vhost":"/","messages":3},
      {"name":"jobs","vhost":"shop","messages":4}]})");
  EXPECT_EQ(encode(queues), R"({"jobs":{"messages":4,"name":"jobs","vhost":"shop"}})");

  // Nodes from "items" when there is one, else from the body (array or object values).
  EXPECT_EQ(encode(parseRabbitmqNodes(R"({"items":[{"name":"a@h"}],"b":{"name":"b@h"}})")),
            R"({"a@h":{"name":"a@h"}})");
  EXPECT_EQ(encode(parseRabbitmqNodes(R"({"x":{"name":"b@h"},"y":3})")),
            R"({"b@h":{"name":"b@h"}})");
}

TEST(RabbitmqApi, ValuesKeepTheirKindNumbersBecomeDoubles) {
  // Invalid UTF-8 (the 0xFF byte) reads as U+FFFD rather than losing the answer.
  const auto queues = parseRabbitmqQueues(
      "{\"items\":[{\"name\":\"q\xFF\",\"big\":12345678901234567890,\"one\":1.0,\"half\":1.50,"
      "\"neg\":-0.0,\"small\":1e-7,\"ok\":true,\"none\":null,\"list\":[1,\"a\",{}],"
      "\"dup\":1,\"dup\":2}]}");
  ASSERT_THAT(keys(queues), ElementsAre("q\xEF\xBF\xBD"));
  EXPECT_EQ(encode(queues.begin()->second),
            R"({"big":12345678901234567000,"dup":2,"half":1.5,"list":[1,"a",{}],)"
            "\"name\":\"q\xEF\xBF\xBD\","
            R"("neg":-0,"none":null,"ok":true,"one":1,"small":1e-7})");

  // The overview keeps a later repeat of a member and drops every excluded one.
  EXPECT_EQ(encode(filterRabbitmqOverview(
                R"({"node":"a","rates_mode":"basic","contexts":[],"product_name":"x",)"
                R"("exchange_types":[],"erlang_full_version":"x","statistics_db_event_queue":0,)"
                R"("sample_retention_policies":{},"node":"b"})")),
            R"({"node":"b"})");
}

TEST(RabbitmqApi, ConnectionOctets) {
  struct Case {
    std::string name, items;
    RabbitmqOctets want;
  };
  const std::vector<Case> cases{
      {"three receive rates",
       R"({"recv_oct_details":{"rate":1.5},"send_oct_details":{"rate":10}},
          {"recv_oct_details":{"rate":2},"send_oct_details":{"rate":0.25}},
          {"recv_oct_details":{"rate":0}},
          {"name":"no details"})",
       {10.25, 3.5}},
      {"texts and other kinds",
       R"({"recv_oct_details":{"rate":"1.50"},"send_oct_details":{"rate":"x"}},
          {"recv_oct_details":{"rate":true},"send_oct_details":{"rate":null}},
          {"recv_oct_details":{"rate":[3]},"send_oct_details":4},
          {"recv_oct_details":{"rate":" 2"},"send_oct_details":{"rate":"NaN"}})",
       {0, 2.5}},
      {"a sum past the double range",
       R"({"recv_oct_details":{"rate":1.7e308}},
          {"recv_oct_details":{"rate":1.7e308},"send_oct_details":{"rate":12345678901234567890}})",
       {12345678901234567890.0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sumRabbitmqConnectionOctets("{\"items\":[" + c.items + "]}"), c.want) << c.name;
  }
  EXPECT_EQ(rabbitmqPathNumber(nlohmann::ordered_json::parse(R"({"a":{"b":{"c":2.5}}})"), "a.b.c"),
            2.5);
  EXPECT_EQ(rabbitmqPathNumber(nlohmann::ordered_json::parse(R"({"a":[{"b":1}]})"), "a.b"), 0);
}

TEST(RabbitmqSettings, ManagementUriAndAge) {
  const std::vector<std::pair<std::string, std::string>> uris{
      {"http://127.0.0.1:15672", "http://127.0.0.1:15672"},
      {"http://127.0.0.1:15672/?vhost=x/", "http://127.0.0.1:15672"},
      {"http://127.0.0.1:15672//", "http://127.0.0.1:15672/"},
      {"http://h/mgmt/", "http://h/mgmt"},
      {"?", ""},
  };
  for (const auto& [answer, want] : uris) EXPECT_EQ(rabbitmqManagementUri(answer), want) << answer;

  constexpr std::int64_t kNow = 1'700'000'000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> ages{
      {std::nullopt, 60}, {0, 60},        {kNow - 300, 300}, {kNow - 1, 1},
      {kNow, 60},         {kNow + 5, 60}, {-5, kNow + 5},    {kMin, 60},
  };
  for (const auto& [stored, want] : ages) {
    EXPECT_EQ(rabbitmqSampleAge(stored, kNow), want) << stored.value_or(-1);
  }
  EXPECT_EQ(rabbitmqRatesQuery(300),
            "&msg_rates_age=300&msg_rates_incr=5&data_rates_age=300&data_rates_incr=5"
            "&length_age=300&length_incr=5&node_stats_age=300&nodestats_incr=5");
}

// An answer nested far deeper than a payload value should be is refused, not walked: the walk
// recurses once per level. A document at the reader's cap walks on a small stack.
TEST(RabbitmqApi, NestingIsBoundedBeforeAnythingWalksIt) {
  const std::string deep = "{\"items\":[{\"name\":\"q\",\"x\":" + testing::nestedJson(9991) + "}]}";
  testing::runOnStack(1 << 20, [&] {
    EXPECT_THAT(keys(parseRabbitmqQueues(deep)), IsEmpty());
    EXPECT_THAT(keys(filterRabbitmqOverview(deep)), IsEmpty());
    EXPECT_FALSE(parseRabbitmqAnswer(deep));
  });
  // The cap counts the list and the element: the value inside may nest to the rest of it.
  const std::string atCap =
      "{\"items\":[{\"name\":\"q\",\"x\":" + testing::nestedJson(kMaxJsonDepth - 3) + "}]}";
  testing::runOnStack(1 << 20, [&] {
    const auto queues = parseRabbitmqQueues(atCap);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_THAT(encode(queues), HasSubstr(R"({"a":[{"a":[)"));
  });
}

// The requests ask for 500 elements; a broker that sends more, or elements far larger than
// the columns asked for, is cut to what the agent can hold and forward.
TEST(RabbitmqApi, ListsAndElementsAreBounded) {
  std::string many = R"({"items":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) many += ',';
    many += R"({"name":"q)" + std::to_string(i) + R"(","messages":1})";
  }
  many += R"(],"total_count":2000})";
  const auto queues = parseRabbitmqQueues(many);
  EXPECT_EQ(queues.size(), kRabbitmqMaxItems);
  EXPECT_TRUE(queues.contains("q0"));
  EXPECT_TRUE(queues.contains("q499"));
  EXPECT_FALSE(queues.contains("q500"));

  // A bare list (the nodes answer) and every array inside an element are cut the same way.
  std::string bare = "[";
  for (int i = 0; i < 600; ++i) {
    bare += std::string(i ? "," : "") + R"({"name":"n)" + std::to_string(i) + R"("})";
  }
  bare += "]";
  EXPECT_EQ(parseRabbitmqNodes(bare)->size(), kRabbitmqMaxItems);
  std::string inner = "1";
  for (int i = 1; i < 700; ++i) inner += ",1";
  const auto cut = parseRabbitmqAnswer(R"({"items":[{"name":"a","l":[)" + inner + "]}]}");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->at("items").at(0).at("l").size(), kRabbitmqMaxItems);

  // An element over the size bound is left out, the others kept; so is an overview member.
  const std::string big(kRabbitmqMaxElementBytes + 1, 'x');
  const auto some = parseRabbitmqExchanges(
      R"({"items":[{"name":"a","vhost":"/"},{"name":"b","vhost":"/","arguments":{"k":")" + big +
      R"("}},{"name":"c","vhost":"/"},{"name":")" + big + R"(","vhost":"/"}]})");
  EXPECT_EQ(keys(some), (std::vector<std::string>{"/.a", "/.c"}));
  const auto overview = filterRabbitmqOverview(R"({"node":"r@h","listeners":[")" + big +
                                               R"("],"huge":")" + big + R"(","version":"3"})");
  EXPECT_EQ(keys(overview), (std::vector<std::string>{"node", "version"}));
}

// A stand-in broker on 127.0.0.1: every /api/ path answers from a table (status and body),
// and every request's target and Authorization header is recorded.
class FakeBroker {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  FakeBroker() {
    server_.Get(R"(/api/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.target, req.get_header_value("Authorization")});
      const auto it = answers_.find(req.matches[1].str());
      const Answer a = it == answers_.end() ? Answer{404, "{}"} : it->second;
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    // One request per connection: a connection the client keeps would hold stop() for seconds.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeBroker() {
    server_.stop();
    thread_.join();
  }
  void answer(const std::string& resource, Answer a) {
    std::lock_guard lock(mu_);
    answers_[resource] = std::move(a);
  }
  std::vector<std::pair<std::string, std::string>> requests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

class RabbitmqAgainstBroker : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;
  // "Basic " + Base64("watcher:pa:ss") — a colon in the password stays part of it.
  static constexpr std::string_view kAuthorization = "Basic d2F0Y2hlcjpwYTpzcw==";

  void SetUp() override {
    ASSERT_GT(broker_.port(), 0);
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    drainSendDataLog();
    broker_.answer("overview", {200, fixture("overview.json")});
    broker_.answer("exchanges", {200, fixture("exchanges.json")});
    broker_.answer("nodes", {200, fixture("nodes.json")});
    broker_.answer("connections",
                   {200, R"({"items":[{"recv_oct_details":{"rate":1.5},)"
                         R"("send_oct_details":{"rate":4}},{"recv_oct_details":{"rate":2}}]})"});
    broker_.answer("queues", {200, fixture("queues.json")});
  }
  void TearDown() override { drainSendDataLog(); }

  std::string storagePath() const { return integrationStoragePath(rabbitmqIntegrationStorageFile); }
  void store(const std::string& time) const {
    testing::writeFile(storagePath(), "last_update_timestamp=" + time + "\n");
  }
  std::string stored() const { return testing::readFile(storagePath()); }
  std::pair<Rabbitmq, std::optional<Error>> collect(const std::string& uri = {}) {
    return parseRabbitmqStats(ctx_, {uri.empty() ? broker_.uri() : uri, "watcher", "pa:ss"});
  }
  static std::vector<std::string> messages() { return testing::drainLoggedMessages(1100u); }
  static Rabbitmq skipped() {
    Rabbitmq r;
    r.Skip = true;
    return r;
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  const CollectionContext ctx_ = testing::contextAt(kNow);
  FakeBroker broker_;
};

TEST_F(RabbitmqAgainstBroker, CollectsTheFiveResources) {
  store(std::to_string(kNow - 300));
  const auto [record, error] = collect();
  ASSERT_FALSE(error) << error->message;
  EXPECT_THAT(messages(), IsEmpty());
  EXPECT_EQ(stored(), "last_update_timestamp=1700000000\n");

  const std::string q =
      "&msg_rates_age=300&msg_rates_incr=5&data_rates_age=300&data_rates_incr=5"
      "&length_age=300&length_incr=5&node_stats_age=300&nodestats_incr=5";
  const auto requests = broker_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].first, "/api/overview?msg_rates_age=60&msg_rates_incr=60");
  EXPECT_EQ(requests[1].first,
            "/api/exchanges?page=1&page_size=500" + q +
                "&columns=name,type,vhost,message_stats.publish_in_details.avg,"
                "message_stats.publish_in_details.rate,message_stats.publish_out_details.avg,"
                "message_stats.publish_out_details.rate");
  EXPECT_EQ(requests[2].first,
            "/api/nodes?page=1&page_size=500" + q +
                "&columns=uptime,name,type,mem_used,fd_total,fd_used,proc_total,proc_used,"
                "sockets_total,sockets_used,io_read_bytes_details.rate,"
                "io_write_bytes_details.rate,connection_created_details.rate,"
                "connection_closed_details.rate,channel_created_details.rate,"
                "channel_closed_details.rate,queue_declared_details.rate,"
                "queue_created_details.rate,queue_deleted_details.rate");
  EXPECT_EQ(requests[3].first, "/api/connections?page=1&page_size=500" + q +
                                   "&columns=recv_oct_details.rate,send_oct_details.rate");
  EXPECT_EQ(requests[4].first,
            "/api/queues?page=1&page_size=500" + q +
                "&columns=memory,message_bytes,message_bytes_paged_out,"
                "message_bytes_persistent,message_bytes_ram,message_bytes_ready,"
                "message_bytes_unacknowledged,messages,messages_paged_out,messages_persistent,"
                "messages_ram,messages_ready,messages_ready_ram,messages_unacknowledged,"
                "messages_unacknowledged_ram,name,node,state,type,vhost,consumers,"
                "consumer_utilisation,messages_ready_details.rate,"
                "messages_unacknowledged_details.rate");
  for (const auto& [target, authorization] : requests) EXPECT_EQ(authorization, kAuthorization);

  Rabbitmq want;
  want.Overview = filterRabbitmqOverview(fixture("overview.json"));
  want.Exchanges = parseRabbitmqExchanges(fixture("exchanges.json"));
  want.Nodes = parseRabbitmqNodes(fixture("nodes.json"));
  want.Queues = parseRabbitmqQueues(fixture("queues.json"));
  want.ReceivedOctets = 3.5;
  want.SentOctets = 4;
  want.Skip = false;
  EXPECT_EQ(record, want);
  EXPECT_THAT(encode(record), StartsWith(R"({"overview":{"churn_rates":{"channel_closed":0,)"));
}

TEST_F(RabbitmqAgainstBroker, StoredTimeDecidesTheAge) {
  struct Case {
    std::string stored;
    std::string age;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases{
      {"0", "60", {}},
      {"1699999999", "1", {}},
      {"1700000000", "60", {}},  // a second pass in the same second
      {"1700000090", "60", {}},  // a clock set back
      {"",
       "60",
       {R"(unable to convert rabbitmq storage param to int: parsing "": invalid syntax)"}},
      {"12x",
       "60",
       {R"(unable to convert rabbitmq storage param to int: parsing "12x": invalid syntax)"}},
  };
  for (const Case& c : cases) {
    store(c.stored);
    const auto [record, error] = collect();
    EXPECT_FALSE(error) << c.stored;
    EXPECT_FALSE(record.Skip) << c.stored;
    EXPECT_EQ(messages(), c.messages) << c.stored;
    EXPECT_EQ(stored(), "last_update_timestamp=1700000000\n") << c.stored;
    const auto requests = broker_.requests();
    ASSERT_EQ(requests.size(), 5u) << c.stored;
    EXPECT_THAT(requests[4].first, HasSubstr("&msg_rates_age=" + c.age + "&msg_rates_incr=5"))
        << c.stored;
    EXPECT_THAT(requests[4].first, HasSubstr("&node_stats_age=" + c.age + "&nodestats_incr=5"))
        << c.stored;
  }
}

TEST_F(RabbitmqAgainstBroker, MissingStorageSkipsOnePass) {
  const auto [record, error] = collect();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "unable to parse rabbitmq storage file");
  EXPECT_EQ(record, skipped());
  EXPECT_THAT(messages(), ElementsAre("unable to parse rabbitmq storage file: missing"));
  EXPECT_THAT(broker_.requests(), IsEmpty());
  EXPECT_EQ(stored(), "last_update_timestamp=0\n");

  // The next pass asks for the default age.
  const auto [next, nextError] = collect();
  EXPECT_FALSE(nextError);
  EXPECT_FALSE(next.Skip);
  EXPECT_THAT(broker_.requests().at(1).first, HasSubstr("&msg_rates_age=60&"));
}

TEST_F(RabbitmqAgainstBroker, AFailedRequestEndsThePass) {
  const std::string huge(kMaxResponseBody + 1, ' ');
  struct Case {
    std::string resource;
    FakeBroker::Answer answer;
    std::string status;
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"overview",
       {401, R"({"error":"not_authorized","reason":"Login failed"})"},
       "401 Unauthorized",
       1},
      {"nodes", {500, "<html>Internal Server Error</html>"}, "500 Internal Server Error", 3},
      {"queues", {200, huge}, "error", 5},
  };
  for (const Case& c : cases) {
    store("0");
    broker_.answer(c.resource, c.answer);
    const auto [record, error] = collect();
    ASSERT_TRUE(error) << c.resource;
    EXPECT_EQ(error->message, "unable to get rabbitmq stats: " + c.status);
    EXPECT_EQ(record, skipped()) << c.resource;
    EXPECT_THAT(messages(), ElementsAre("unable to get rabbitmq stats: " + c.status));
    EXPECT_EQ(broker_.requests().size(), c.requests) << c.resource;
    // The time moved before the requests were made.
    EXPECT_EQ(stored(), "last_update_timestamp=1700000000\n") << c.resource;
    broker_.answer(c.resource, {200, fixture(c.resource + ".json")});
  }

  // HTML with "200 OK" everywhere is no failure: the maps are empty, the nodes map absent.
  for (const char* r : {"overview", "exchanges", "nodes", "connections", "queues"}) {
    broker_.answer(r, {200, "<html><body>It works</body></html>"});
  }
  const auto [record, error] = collect();
  EXPECT_FALSE(error);
  Rabbitmq want;
  want.Overview.emplace();
  want.Exchanges.emplace();
  want.Queues.emplace();
  EXPECT_EQ(record, want);
  EXPECT_EQ(encode(record),
            R"({"overview":{},"exchanges":{},"nodes":null,"queues":{},"sent_octets":0,)"
            R"("received_octets":0,"skip":false})");

  // Nothing listening.
  const auto [none, noneError] =
      parseRabbitmqStats(ctx_, {"http://127.0.0.1:1", "watcher", "pa:ss"});
  ASSERT_TRUE(noneError);
  EXPECT_EQ(noneError->message, "unable to get rabbitmq stats: error");
  EXPECT_EQ(none, skipped());
  messages();
}

TEST_F(RabbitmqAgainstBroker, HostileAnswersAreRefusedOrCut) {
  // Nested deeper than the reader takes: the pass is refused with the integration's message.
  store("0");
  broker_.answer("queues", {200, "{\"items\":[" + testing::nestedJson(9991) + "]}"});
  testing::runOnStack(1 << 20, [&] {
    const auto [record, error] = collect();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "unable to get rabbitmq stats: exceeded max depth");
    EXPECT_EQ(record, skipped());
  });
  EXPECT_THAT(messages(), ElementsAre("unable to get rabbitmq stats: exceeded max depth"));
  broker_.requests();

  // Page size ignored: 220,000 queues answered, 500 kept.
  std::string all = R"({"items":[)";
  for (int i = 0; i < 220000; ++i) {
    all += std::string(i ? "," : "") + R"({"name":"q)" + std::to_string(i) +
           R"(","vhost":"/","messages":3})";
  }
  all += "]}";
  broker_.answer("queues", {200, all});
  const auto [record, error] = collect();
  ASSERT_FALSE(error) << error->message;
  ASSERT_TRUE(record.Queues);
  EXPECT_EQ(record.Queues->size(), kRabbitmqMaxItems);
  EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(RabbitmqAgainstBroker, ConnectionTest) {
  const std::string kNoVersion =
      "could not fetch rabbitmq stats: the overview's management_version is empty";
  struct Case {
    std::string name;
    FakeBroker::Answer overview;
    bool full;
    TestOutcome want;
  };
  const std::vector<Case> cases{
      {"captured, full", {200, fixture("overview.json")}, true, {true, "connection established"}},
      {"no version member", {200, R"({"node":"a"})"}, true, {true, "connection established"}},
      {"not JSON", {200, "<html></html>"}, true, {true, "connection established"}},
      {"blank version", {200, R"({"management_version":" \t"})"}, true, {false, kNoVersion}},
      {"version not a text", {200, R"({"management_version":3.1})"}, true, {false, kNoVersion}},
      {"null version", {200, R"({"management_version":null})"}, true, {false, kNoVersion}},
      {"blank version, quick",
       {200, R"({"management_version":""})"},
       false,
       {true, "connection established"}},
      {"wrong password",
       {401, R"({"error":"not_authorized"})"},
       false,
       {false,
        R"(could not fetch rabbitmq stats 401 Unauthorized: the page says "{"error":"not_authorized"}")"}},
      {"server error",
       {500, "oops"},
       true,
       {false,
        R"(could not fetch rabbitmq stats 500 Internal Server Error: the page says "oops")"}},
  };
  for (const Case& c : cases) {
    broker_.answer("overview", c.overview);
    EXPECT_EQ(testRabbitmqConnection(ctx_, {broker_.uri(), "watcher", "pa:ss"}, c.full), c.want)
        << c.name;
    const auto requests = broker_.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].first, "/api/overview?msg_rates_age=60&msg_rates_incr=60");
    EXPECT_EQ(requests[0].second, kAuthorization);
  }
  EXPECT_EQ(testRabbitmqConnection(ctx_, {"http://127.0.0.1:1", "watcher", "pa:ss"}, true),
            (TestOutcome{
                false, "could not fetch rabbitmq stats error: connection to 127.0.0.1:1 refused"}));
  EXPECT_EQ(
      testRabbitmqConnection(
          ctx_, {"ftp://127.0.0.1:" + std::to_string(broker_.port()), "watcher", "pa:ss"}, false),
      (TestOutcome{false,
                   "could not fetch rabbitmq stats error: unsupported protocol scheme \"ftp\""}));
  EXPECT_THAT(broker_.requests(), IsEmpty());
}

// What `check` prints for the account comes from the row's privilege check: canned answers for
// the three management reads, each asked with the config's credentials.
TEST(RabbitmqPrivileges, RowChecksTheAccountWithTheConfig) {
  struct Case {
    std::string name;
    std::map<std::string, HttpResponse> answers;  // by path without the query
    std::vector<std::string> lines;
  };
  const HttpResponse vhosts{"200 OK", HeaderMap{}, R"([{"name":"/"},{"name":"side"}])"};
  const HttpResponse exchanges{"200 OK", HeaderMap{}, R"([{"vhost":"/","name":"amq.direct"}])"};
  const std::vector<Case> cases{
      {"no monitoring tag",
       {{"/api/whoami", {"200 OK", HeaderMap{}, R"({"name":"w","tags":["management"]})"}}},
       {"missing privilege: the monitoring tag (the nodes and other users' connections are "
        "refused or hidden)",
        "  grant it with: rabbitmqctl set_user_tags 'w' monitoring 'management'"}},
      {"a virtual host it may not list",
       {{"/api/whoami", {"200 OK", HeaderMap{}, R"({"name":"w","tags":"monitoring"})"}},
        {"/api/vhosts", vhosts},
        {"/api/exchanges", exchanges}},
       {"missing privilege: read permission on virtual host side (its exchanges and queues are "
        "left out)",
        "  grant it with: rabbitmqctl set_permissions -p 'side' 'w' '' '' '.*'"}},
      {"refused",
       {{"/api/whoami", {"401 Unauthorized", HeaderMap{}, "{}"}}},
       {"could not check privileges: /api/whoami answered 401 Unauthorized"}},
      {"unreachable",
       {{"/api/whoami", {"error", std::nullopt, "connection refused"}}},
       {"could not check privileges: connection refused"}},
  };
  const std::string base = "http://127.0.0.1:15672";
  for (const Case& c : cases) {
    CollectionContext ctx = testing::contextAt(1'700'000'000);
    std::vector<std::string> asked;
    ctx.http = [&](std::string_view url, std::string_view, std::string_view method,
                   const HeaderMap&, const HttpOptions& options) {
      EXPECT_EQ(method, "GET");
      EXPECT_TRUE(options.basicAuth && options.basicAuth->user == "w" &&
                  options.basicAuth->password == "pa:ss")
          << url;
      std::string path(url.substr(base.size()));
      path = path.substr(0, path.find('?'));
      asked.push_back(path);
      const auto it = c.answers.find(path);
      return it == c.answers.end() ? HttpResponse{"404 Not Found", HeaderMap{}, ""} : it->second;
    };
    const IntegrationConfig config = RabbitmqConfig{base, "w", "pa:ss"};
    const auto check = rowPrivileges(kRabbitmqIntegration, ctx, config);
    ASSERT_TRUE(check) << c.name;
    EXPECT_EQ(privilegeAdviceLines(*check), c.lines) << c.name;
    EXPECT_EQ(asked.size(), c.answers.size()) << c.name;
  }
}

// The credentials go to the configured broker only, not to where it redirects elsewhere.
TEST_F(RabbitmqAgainstBroker, CredentialsStayWithTheBroker) {
  httplib::Server redirector;
  redirector.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(broker_.uri() + req.target, 302);
  });
  redirector.set_keep_alive_max_count(1);
  const int port = redirector.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { redirector.listen_after_bind(); });
  const auto result = testRabbitmqConnection(
      ctx_, {"http://127.0.0.1:" + std::to_string(port), "watcher", "pa:ss"}, true);
  redirector.stop();
  t.join();
  EXPECT_EQ(result, (TestOutcome{true, "connection established"}));
  const auto requests = broker_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, "");
}

}  // namespace
}  // namespace corvanel
