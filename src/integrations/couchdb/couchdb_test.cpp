// The CouchDB integration: the collapsing of `_stats` bodies, the rates between two trees, the
// node list, the stored tree's text, and the test and collector against a stand-in server.
#include "integrations/couchdb/couchdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/json.h"
#include "base/send_data_log.h"
#include "integrations/couchdb/integration.h"
#include "integrations/couchdb/stats_tree.h"
#include "stats/json_encode.h"
#include "support/couchdb_standin.h"
#include "support/logged_messages.h"
#include "support/small_stack.h"
#include "support/test_support.h"

namespace corvanel {

// Failures show trees as JSON.
inline void PrintTo(const JsonValue& v, std::ostream* os) {
  // googletest finds PrintTo by argument-dependent lookup, which is why it stands in corvanel
  // itself and not in the unnamed namespace below.
  JsonWriter w;
  writeJsonValue(w, v);
  *os << w.take();
}

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;
using Obj = JsonValue::Object;

std::string fixture(const std::string& name) {
  return testing::readFile(std::string(CORVANEL_FIXTURES) + "/couchdb/" + name);
}

std::string encode(const Couchdb& record) {
  JsonWriter w;
  writeValue(w, record);
  // A value the writer cannot represent is reported here, with its reason, rather than as a
  // puzzling difference in the text.
  EXPECT_FALSE(w.failed()) << w.failure();
  return w.take();
}

// Numbers are kept as doubles, and a string counts only when all of it is a finite number: " 12",
// "12abc" and "1e400" become 0. An object with a "value" key collapses to that value, and one
// without it stays a group. A "value" that is itself an object or list gives 0, so a histogram
// does not turn into a group.
TEST(CouchdbTree, ParseNestedRules) {
  const std::vector<std::pair<std::string, JsonValue>> cases{
      {"12", 12.0},
      {"-3.5", -3.5},
      {"18446744073709551615", 18446744073709551615.0},
      {R"("12")", 12.0},
      {R"("1.5e3")", 1500.0},
      {R"(" 12")", 0.0},
      {R"("12abc")", 0.0},
      {R"("1e400")", 0.0},
      {R"("")", 0.0},
      {R"("NaN")", 0.0},
      {R"("-Inf")", 0.0},
      {"true", 1.0},
      {"false", 0.0},
      {"null", 0.0},
      {"[1,2]", 0.0},
      {R"({"value":12,"type":"counter"})", 12.0},
      {R"({"value":"7.25","type":"gauge"})", 7.25},
      {R"({"value":null})", 0.0},
      {R"({"value":true})", 1.0},
      {R"({"value":[3]})", 0.0},
      {R"({"value":{"min":1,"n":4},"type":"histogram"})", 0.0},
      {R"({})", Obj{}},
      {R"({"a":{"value":1},"b":{"c":{"value":"2"}},"d":3})",
       Obj{{"a", 1.0}, {"b", Obj{{"c", 2.0}}}, {"d", 3.0}}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(couchdbParseNested(json::parse(text)), want) << text;
  }
}

TEST(CouchdbTree, ProcessStatsFixture) {
  const Obj want{
      {"couch_log", Obj{{"level", Obj{{"alert", 0.0}, {"info", 128.0}}}}},
      {"couch_replicator", Obj{{"jobs", Obj{{"running", 2.0}}}}},
      {"couchdb", Obj{{"auth_cache_hits", 12.0},
                      {"httpd", Obj{{"requests", 4521.0}, {"view_timeouts", 0.0}}},
                      {"open_databases", 7.0},
                      {"request_time", 0.0}}},
      {"mem3", Obj{{"shard_cache", Obj{{"eviction", 3.0}}}}},
  };
  EXPECT_EQ(couchdbProcessStats(json::parse(fixture("stats.json"))), want);
  // A body that is not an object gives an empty tree, while a bare number under a top-level key is
  // kept as a leaf.
  EXPECT_EQ(couchdbProcessStats(json::parse("[1,2]")), Obj{});
  EXPECT_EQ(couchdbProcessStats(json::parse(R"({"a":5})")), (Obj{{"a", 5.0}}));
}

// The result has the shape of the current tree: a leaf becomes (current - previous) / elapsed, and
// keys found only in the previous tree vanish. A leaf without a previous number gives 0, a group
// without a previous group gives an empty object.
TEST(CouchdbTree, Rates) {
  struct Case {
    std::string name;
    Obj current, previous;
    double elapsed;
    Obj want;
  };
  // In "nested", x gives (30 - 0) / 10 = 3, y has no earlier number and gives 0, and "gone" is
  // dropped. In the last case the difference of 3.4e308 exceeds what a double holds, and the
  // infinity must come out as 0.
  const std::vector<Case> cases{
      {"counter rose", {{"c", 160.0}}, {{"c", 100.0}}, 60, {{"c", 1.0}}},
      {"counter fell", {{"c", 100.0}}, {{"c", 160.0}}, 60, {{"c", -1.0}}},
      {"not a whole number", {{"c", 101.0}}, {{"c", 100.0}}, 3, {{"c", 1.0 / 3}}},
      {"no previous number", {{"c", 5.0}}, {}, 60, {{"c", 0.0}}},
      {"previous holds a group", {{"c", 5.0}}, {{"c", Obj{{"x", 1.0}}}}, 60, {{"c", 0.0}}},
      {"new group", {{"g", Obj{{"x", 9.0}}}}, {}, 60, {{"g", Obj{}}}},
      {"previous holds a number", {{"g", Obj{{"x", 9.0}}}}, {{"g", 1.0}}, 60, {{"g", Obj{}}}},
      {"nested",
       {{"n", Obj{{"g", Obj{{"x", 30.0}, {"y", 1.0}}}}}},
       {{"n", Obj{{"g", Obj{{"x", 0.0}}}}}, {"gone", 1.0}},
       10,
       {{"n", Obj{{"g", Obj{{"x", 3.0}, {"y", 0.0}}}}}}},
      {"zero interval", {{"c", 160.0}}, {{"c", 100.0}}, 0, {{"c", 0.0}}},
      {"negative interval", {{"c", 160.0}}, {{"c", 100.0}}, -5, {{"c", 0.0}}},
      {"overflowing difference", {{"c", 1.7e308}}, {{"c", -1.7e308}}, 1, {{"c", 0.0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(couchdbCalculateRates(c.current, c.previous, c.elapsed), c.want) << c.name;
  }
  // -0 - 0 is -0; the payload says 0.
  const Obj negZero = couchdbCalculateRates({{"c", -0.0}}, {{"c", 0.0}}, 60);
  // Checks the sign bit because -0.0 == 0.0 is true, so a plain comparison would pass for either.
  EXPECT_FALSE(std::signbit(std::get<double>(negZero.at("c").value)));
}

// The trees are walked recursively (collapsing, rates, the stored text and back): the JSON
// reader refuses what nests deeper than those walks may go, and at its cap they fit a small
// stack.
TEST(CouchdbTree, NestingIsBoundedBeforeAnythingWalksIt) {
  // The extra object around the nested text adds one level of its own, which is why the accepted
  // case below uses kMaxJsonDepth - 1.
  const auto deep = parseJsonObject("{\"g\":" + testing::nestedJson(9991) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, kJsonTooDeep);
  // The stored text comes from a file that can be edited by hand, so it needs the same limit as a
  // server's answer.
  EXPECT_FALSE(parseCouchdbTreeText("{\"n\":" + testing::nestedJson(9991) + "}"));

  const auto atCap = parseJsonObject("{\"g\":" + testing::nestedJson(kMaxJsonDepth - 1) + "}");
  ASSERT_TRUE(atCap) << atCap.error().message;
  // The parsed body is made outside; the walks over the tree run inside the lambda and so on the
  // small stack. An ASSERT in here leaves only the lambda, not the test.
  testing::runOnStack(1 << 20, [&] {
    const CouchdbTree tree = couchdbProcessStats(*atCap);
    // Comparing the tree with itself takes the walk down both sides to full depth, because each
    // group finds its counterpart.
    const CouchdbTree rates = couchdbCalculateRates(tree, tree, 60);
    EXPECT_EQ(rates.size(), 1u);
    const auto back = parseCouchdbTreeText(couchdbTreeText(tree));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, tree);
  });
}

TEST(CouchdbTree, NodeNames) {
  using V = std::vector<std::string>;
  EXPECT_EQ(couchdbNodeNames(fixture("membership.json")),
            (V{"couchdb@10.0.0.1", "couchdb@10.0.0.2"}));
  // An answer without a usable list gives no names rather than an error, be it CouchDB's own error
  // body, a proxy's page or a list nested inside an array.
  EXPECT_EQ(couchdbNodeNames(fixture("unauthorized.json")), V{});
  EXPECT_EQ(couchdbNodeNames("<html>proxy error</html>"), V{});
  EXPECT_EQ(couchdbNodeNames(""), V{});
  EXPECT_EQ(couchdbNodeNames(R"({"all_nodes":"n@h"})"), V{});
  EXPECT_EQ(couchdbNodeNames(R"([{"all_nodes":["n@h"]}])"), V{});
  // Entries that are not strings are passed over without losing the names around them.
  EXPECT_EQ(couchdbNodeNames(R"({"all_nodes":["a@h",1,null,"b@h"]})"), (V{"a@h", "b@h"}));
}

TEST(CouchdbTree, BaseUri) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://127.0.0.1:5984", "http://127.0.0.1:5984"},
      {"http://127.0.0.1:5984/", "http://127.0.0.1:5984"},
      {"http://127.0.0.1:5984/?x=1", "http://127.0.0.1:5984"},
      {"http://127.0.0.1:5984//", "http://127.0.0.1:5984/"},
      {"http://h:5984?a?b", "http://h:5984"},
      {"/", ""},
      {"", ""},
  };
  // The table fixes two edges: "//" loses only one slash, and "/" alone leaves an empty address.
  for (const auto& [answer, want] : cases) EXPECT_EQ(couchdbBaseUri(answer), want) << answer;
}

TEST(CouchdbTree, StoredTextRoundTripsThroughTheStorageFile) {
  testing::ScopedSettings scoped;
  // The storage file is written into this directory, so it has to exist before the update below.
  std::filesystem::create_directories(scoped.s().localStoragePath);
  // 0.1 has no exact binary form, so it comes back equal only if the text carries enough digits;
  // the big value lies beyond the range of a signed 64-bit integer.
  Obj node{{"plain", 1.0}, {"big", 1.8446744073709552e19}, {"frac", 0.1}, {"neg", -2.0}};
  for (const std::string name :
       {"a#b", "a=b", "quote\"back\\slash", "tab\tline\nend", "ünï", "\xc2\xa0trailing\xc2\xa0"}) {
    // Each name is used both as a group and as the leaf inside it. They hold characters that
    // matter to a line of key=value text: "#", "=", quotes, a line break, and non-breaking spaces
    // at either end.
    node[name] = Obj{{name, 3.0}};
  }
  // Longer than a line of the other key=value files may be.
  Obj huge;
  // The fixed part of each name is 24 characters long, so 3000 of them make 72000 characters
  // before any digits or values are added.
  for (int i = 0; i < 3000; ++i) huge["metric_with_a_long_name_" + std::to_string(i)] = double(i);
  const Obj tree{{"couchdb@127.0.0.1", node}, {"x#y=z", huge}, {"empty", Obj{}}};

  const std::string text = couchdbTreeText(tree);
  // Makes sure the text really is longer than the limit this test is about, should the names above
  // be changed.
  EXPECT_GT(text.size(), std::size_t{65536});
  ASSERT_TRUE(updateCouchdbStorageFile({"1700000000", text}));
  const auto read = parseCouchdbStorageFile();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->LastUpdateTimestamp, "1700000000");
  const auto back = parseCouchdbTreeText(read->Stats);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, tree);

  EXPECT_FALSE(parseCouchdbTreeText(""));
  // Valid JSON is not enough: the top level must be an object, since its keys are the node names.
  EXPECT_FALSE(parseCouchdbTreeText("[1]"));
  EXPECT_FALSE(parseCouchdbTreeText("{\"a\":"));
  // Hand-edited values that are neither numbers nor groups read as 0.
  EXPECT_EQ(parseCouchdbTreeText(R"({"n":{"a":"x","b":null,"c":2}})").value(),
            (Obj{{"n", Obj{{"a", 0.0}, {"b", 0.0}, {"c", 2.0}}}}));
}

// Draining empties the log, so each call returns just what was reported since the one before. A
// test that ignores the result uses the call to discard expected messages.
std::vector<std::string> couchdbLog() { return testing::drainLoggedMessages(kTypeIdCouchdb); }

// The test and the collector in this process against the stand-in, with the clock in hand.
class CouchdbAgainstStandIn : public ::testing::Test {
 protected:
  // The clock reads now_ through the captured this on every call, so a test moves time simply by
  // changing now_; it counts seconds and the context wants milliseconds. The last step removes
  // entries left by earlier tests in the same process.
  void SetUp() override {
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    ctx_.unixNowMs = [this] { return now_ * 1000; };
    drainSendDataLog();
  }
  void start(testing::CouchdbStandIn::Options options = {}) {
    server_ = std::make_unique<testing::CouchdbStandIn>(std::move(options));
    ASSERT_TRUE(server_->listening());
  }
  // Not the fixture's SetUp: this writes the storage file as a finished setup leaves it. Without
  // it the first collect() would stop at "missing".
  void setUp() { ASSERT_TRUE(updateCouchdbStorageFile({"0", ""})); }
  std::pair<Couchdb, std::optional<Error>> collect(const std::string& password = "s3cret") {
    return parseCouchdbStats(ctx_, {server_->base(), "admin", password});
  }
  // A store that cannot be read comes back with empty fields instead of failing, so a wrong
  // timestamp or text in a comparison may mean the read failed.
  CouchdbStorage stored() const { return parseCouchdbStorageFile().value_or(CouchdbStorage{}); }
  // Walks the path one key at a time and returns none as soon as a key is absent or a number
  // stands where a group is needed. Stats must hold a value, so this is not for records that come
  // with an error. The reference points into r, which has to live as long as the result is used.
  static const JsonValue& at(const Couchdb& r, std::initializer_list<std::string> path) {
    static const JsonValue none;
    const Obj* obj = &*r.Stats;
    const JsonValue* v = &none;
    for (const std::string& key : path) {
      if (obj == nullptr || !obj->contains(key)) return none;
      v = &obj->at(key);
      obj = std::get_if<Obj>(&v->value);
    }
    return *v;
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  std::int64_t now_ = 1'700'000'000;
  CollectionContext ctx_ = realCollectionContext();
  std::unique_ptr<testing::CouchdbStandIn> server_;
};

const std::string kNode = "couchdb@127.0.0.1";

TEST_F(CouchdbAgainstStandIn, PassesFromSetupOn) {
  start();
  setUp();
  // First pass: no previous tree, so each node is an empty object and the pass is skipped.
  auto [first, error] = collect();
  ASSERT_FALSE(error);
  EXPECT_EQ(encode(first), R"({"stats":{"couchdb@127.0.0.1":{}},"skip":true})");
  EXPECT_EQ(stored().LastUpdateTimestamp, "1700000000");
  const std::int64_t served1 = server_->servedRequests(kNode);

  server_->advance(kNode, 150);
  // The interval is 75 seconds, so 150 requests give 2 per second and 300 cache hits give 4. The
  // one closed database gives -1/75.
  now_ += 75;
  auto [second, error2] = collect();
  ASSERT_FALSE(error2);
  EXPECT_FALSE(second.Skip);
  const std::int64_t served2 = server_->servedRequests(kNode);
  // Confirms that the collector's own requests do not move the counter, so the expected rates need
  // no correction.
  EXPECT_EQ(served2 - served1, 150);
  EXPECT_EQ(at(second, {kNode, "couchdb", "httpd", "requests"}), JsonValue(150.0 / 75));
  EXPECT_EQ(at(second, {kNode, "couchdb", "auth_cache_hits"}), JsonValue(300.0 / 75));
  EXPECT_EQ(at(second, {kNode, "couchdb", "open_databases"}), JsonValue(-1.0 / 75));
  EXPECT_EQ(at(second, {kNode, "couchdb", "request_time"}), JsonValue(0.0));
  EXPECT_EQ(at(second, {kNode, "couchdb", "httpd", "bulk_requests"}), JsonValue(0.0));
  // Nothing moved this counter, but it was present in both trees, so it appears as 0 instead of
  // being left out.
  EXPECT_EQ(at(second, {kNode, "fabric", "worker", "timeouts"}), JsonValue(0.0));
  EXPECT_EQ(couchdbLog(), std::vector<std::string>{});

  // A second pass in the same second has no interval: skipped, the new tree kept.
  server_->advance(kNode, 10);
  auto [same, error3] = collect();
  ASSERT_FALSE(error3);
  EXPECT_TRUE(same.Skip);
  // The interval is 0 here, so the ten new requests give 0 and not a division by zero.
  EXPECT_EQ(at(same, {kNode, "couchdb", "httpd", "requests"}), JsonValue(0.0));
  EXPECT_EQ(couchdbLog(),
            std::vector<std::string>{"Skipping couchdb sequence to prevent false incidents"});
  // The skipped pass still replaced the baseline. The next rate therefore starts from these ten
  // requests on and does not count them twice.
  EXPECT_THAT(stored().Stats, HasSubstr("\"requests\":" + std::to_string(served2 + 10)));

  // A clock set back is no interval either.
  now_ -= 30;
  // The interval is -30. This pass also stores the earlier time, which lets the clock go on from
  // there.
  EXPECT_TRUE(collect().first.Skip);
  // Throws away the skip message so that the last check of this test sees only later ones.
  couchdbLog();

  // A stored time of "0" with a readable tree: 60 seconds.
  ASSERT_TRUE(updateCouchdbStorageFile({"0", stored().Stats}));
  server_->advance(kNode, 60);
  auto [sixty, error4] = collect();
  EXPECT_FALSE(sixty.Skip);
  // The clock has not moved since the last pass, so the rate of 60 / 60 = 1 can come only from the
  // assumed interval.
  EXPECT_EQ(at(sixty, {kNode, "couchdb", "httpd", "requests"}), JsonValue(1.0));

  // An unreadable stored time: reported, and also 60 seconds.
  ASSERT_TRUE(updateCouchdbStorageFile({"12x", stored().Stats}));
  server_->advance(kNode, 120);
  auto [unreadable, error5] = collect();
  EXPECT_FALSE(unreadable.Skip);
  // 120 requests over the same assumed 60 seconds. The bad timestamp does not cause a skip,
  // because the tree beside it is readable.
  EXPECT_EQ(at(unreadable, {kNode, "couchdb", "httpd", "requests"}), JsonValue(2.0));
  EXPECT_THAT(couchdbLog(),
              Contains(HasSubstr("unable to convert couchdb storage param to int: ")));
}

TEST_F(CouchdbAgainstStandIn, NodesJoinAndLeave) {
  start();
  setUp();
  (void)collect();
  now_ += 60;
  server_->setNodes({kNode, "couchdb@10.0.0.9"});
  const Couchdb joined = collect().first;
  EXPECT_FALSE(joined.Skip);
  // The new node has no previous values, so it is listed with an empty object while the known node
  // already gets rates; the pass as a whole is not skipped.
  EXPECT_EQ(at(joined, {"couchdb@10.0.0.9"}), JsonValue(Obj{}));
  EXPECT_NE(at(joined, {kNode, "couchdb"}), JsonValue(Obj{}));
  now_ += 60;
  server_->setNodes({"couchdb@10.0.0.9"});
  const Couchdb left = collect().first;
  // The node that left is still in the stored tree, but the result follows the current node list.
  EXPECT_EQ(left.Stats->size(), 1u);
  EXPECT_TRUE(left.Stats->contains("couchdb@10.0.0.9"));
}

TEST_F(CouchdbAgainstStandIn, NodeWhoseStatsFail) {
  const std::string other = "couchdb@10.0.0.2";
  start({.nodes = {kNode, other}});
  setUp();
  (void)collect();
  server_->setBroken(other, true);
  now_ += 60;
  const Couchdb broken = collect().first;
  EXPECT_FALSE(broken.Skip);
  // A node that failed is absent, unlike a new one, which is listed with an empty object.
  EXPECT_FALSE(broken.Stats->contains(other));
  EXPECT_NE(at(broken, {kNode, "couchdb"}), JsonValue(Obj{}));
  // The message is built in three layers: the collector's, the fetch's and the parser's. The
  // parser's part is taken from a real call, so the test does not depend on the library's wording.
  EXPECT_EQ(couchdbLog(),
            std::vector<std::string>{"failed to fetch stats for node " + other +
                                     ": error parsing stats from CouchDB node " + other + ": " +
                                     parseJsonObject("<html>").error().message});
  // Its old counters are not carried over; otherwise its return would be measured over two passes
  // but divided by the time of one.
  EXPECT_THAT(stored().Stats, Not(HasSubstr(other)));
  // Back again: an empty object for one pass, then rates.
  server_->setBroken(other, false);
  now_ += 60;
  EXPECT_EQ(at(collect().first, {other}), JsonValue(Obj{}));
  server_->advance(other, 60);
  now_ += 60;
  // 60 requests in 60 seconds: the pass before this one stored the node's tree again, so there is
  // something to compare with.
  EXPECT_EQ(at(collect().first, {other, "couchdb", "httpd", "requests"}), JsonValue(1.0));
}

TEST_F(CouchdbAgainstStandIn, StatsNestedTooDeepAreRefused) {
  start();
  setUp();
  server_->setStatsBody(kNode, "{\"couchdb\":" + testing::nestedJson(9991) + "}");
  // The whole pass runs on the small stack, so the body must be refused by the parser before any
  // recursive walk begins.
  testing::runOnStack(1 << 20, [&] {
    const auto [record, error] = collect();
    // The refusal costs this node only. The pass ends normally with a record that has no entry for
    // it.
    EXPECT_FALSE(error);
    EXPECT_FALSE(record.Stats->contains(kNode));
  });
  EXPECT_EQ(couchdbLog(), std::vector<std::string>{"failed to fetch stats for node " + kNode +
                                                   ": error parsing stats from CouchDB node " +
                                                   kNode + ": exceeded max depth"});
}

TEST_F(CouchdbAgainstStandIn, WrongPassword) {
  start();
  setUp();
  // The refused login still brings an answer, which is enough for the short test; only the full
  // one looks for nodes in it.
  EXPECT_EQ(testCouchdbConnection(ctx_, {server_->base(), "admin", "wrong"}, false),
            (TestOutcome{true, "connection established"}));
  EXPECT_EQ(testCouchdbConnection(ctx_, {server_->base(), "admin", "wrong"}, true),
            (TestOutcome{false, "unable to find any nodes"}));
  EXPECT_EQ(testCouchdbConnection(ctx_, {server_->base(), "admin", "s3cret"}, true),
            (TestOutcome{true, "connection established"}));
  // No credentials at all are sent when either is empty.
  const int before = server_->unauthorized();
  EXPECT_FALSE(testCouchdbConnection(ctx_, {server_->base(), "admin", ""}, true).ok);
  EXPECT_FALSE(testCouchdbConnection(ctx_, {server_->base(), "", "s3cret"}, true).ok);
  // Each test sends a single request, for the node list, so the two calls raise the count by two.
  EXPECT_EQ(server_->unauthorized(), before + 2);

  // The first pass is skipped for want of a previous tree. It stores the empty tree "{}", which
  // does parse, so the same answer a minute later is no longer skipped.
  EXPECT_EQ(encode(collect("wrong").first), R"({"stats":{},"skip":true})");
  now_ += 60;
  EXPECT_EQ(encode(collect("wrong").first), R"({"stats":{},"skip":false})");
}

TEST_F(CouchdbAgainstStandIn, ServerAwayOrStoreUnreadable) {
  start();
  const std::string base = server_->base();
  // Stopping the server after saving its address leaves a port with no listener, so the connection
  // is refused.
  server_.reset();
  EXPECT_EQ(testCouchdbConnection(ctx_, {base, "admin", "s3cret"}, false),
            (TestOutcome{false, "unable to fetch couchdb nodes: connection to " +
                                    base.substr(std::string_view("http://").size()) + " refused"}));
  // The test's failure is a console line only, never a failure entry.
  EXPECT_EQ(couchdbLog(), std::vector<std::string>{});
  // The console keeps the full message with its inner prefix, while the returned text above has
  // only the cause.
  EXPECT_THAT(::testing::PrintToString(copyCorvanelLogs()),
              HasSubstr("unable to fetch couchdb nodes: error fetching CouchDB nodes: "));
  setUp();
  auto [record, error] = parseCouchdbStats(ctx_, {base, "admin", "s3cret"});
  ASSERT_TRUE(error);
  EXPECT_THAT(error->message,
              HasSubstr("unable to fetch couchdb nodes: error fetching CouchDB nodes: "));
  // The record was never given any stats, which is written as null; a pass that found no nodes
  // writes {} instead.
  EXPECT_EQ(encode(record), R"({"stats":null,"skip":true})");
  EXPECT_EQ(couchdbLog(), std::vector<std::string>{error->message});
  // The store is left as it was.
  EXPECT_EQ(stored().LastUpdateTimestamp, "0");

  // The collection pass's row sends null and skip true on any error: here a missing store,
  // which the reader recreates.
  start();
  std::filesystem::remove(scoped_.home().file("localstorage/couchdb_integration"));
  const std::any config = CouchdbConfig{server_->base(), "admin", "s3cret"};
  const auto rowCollect = [&] {
    // any_cast throws if the row returns some other type, so this also checks what the collector
    // hands on.
    return std::any_cast<Couchdb>(kCouchdbIntegration.unit.collect(ctx_, config));
  };
  EXPECT_EQ(encode(rowCollect()), R"({"stats":null,"skip":true})");
  EXPECT_EQ(couchdbLog(),
            std::vector<std::string>{"unable to parse couchdb storage file: missing"});
  // The failing call has put back a file with the initial values, so the second call through the
  // row gets as far as the nodes.
  EXPECT_EQ(stored().LastUpdateTimestamp, "0");
  EXPECT_EQ(encode(rowCollect()), R"({"stats":{"couchdb@127.0.0.1":{}},"skip":true})");
}

TEST_F(CouchdbAgainstStandIn, NodeNamesStayOnePathSegment) {
  const std::string odd = "a/b?c#d e%f";
  start({.nodes = {kNode, odd}});
  setUp();
  (void)collect();
  now_ += 60;
  const Couchdb r = collect().first;
  EXPECT_FALSE(r.Skip);
  EXPECT_THAT(server_->targets(), Contains("/_node/couchdb@127.0.0.1/_stats"));
  EXPECT_THAT(server_->targets(), Contains("/_node/a%2Fb%3Fc%23d%20e%25f/_stats"));
  // The stand-in answered for the odd node itself, and its tree came back from the store.
  EXPECT_EQ(at(r, {odd, "couchdb", "httpd", "requests"}), JsonValue(0.0));
  // The rates must hold something: an empty object would mean that the name was changed on its way
  // through the store and no longer matched.
  EXPECT_NE(at(r, {odd, "couchdb"}), JsonValue(Obj{}));
}

TEST_F(CouchdbAgainstStandIn, StringsNaNAndHistogramsNeverBreakTheRecord) {
  start({.strings = true});
  setUp();
  (void)collect();
  server_->advance(kNode, 60);
  now_ += 60;
  const Couchdb r = collect().first;
  // The number in "text" arrives as a string and rises by 60 in 60 seconds, so it is treated like
  // any other counter.
  EXPECT_EQ(at(r, {kNode, "strings", "text"}), JsonValue(1.0));
  for (const std::string name :
       {"leading_blank", "trailing_letters", "too_big", "nan", "inf", "yes", "list"}) {
    // These do not change between the passes, whether they collapse to 0 or, like "yes", to 1, so
    // their rate is 0.
    EXPECT_EQ(at(r, {kNode, "strings", name}), JsonValue(0.0)) << name;
  }
  EXPECT_THAT(stored().Stats, HasSubstr(R"("nan":0.0)"));
  EXPECT_THAT(stored().Stats, HasSubstr(R"("yes":1.0)"));
  // The payload writes a whole number as 0 where the stored tree has 0.0, so the two texts cannot
  // be compared with each other.
  EXPECT_THAT(encode(r), HasSubstr(R"("strings":{"inf":0,"leading_blank":0,"list":0,"nan":0,)"));
}

TEST_F(CouchdbAgainstStandIn, TreeLongerThanAKeyValueLine) {
  start({.hugeGroups = 40});
  setUp();
  (void)collect();
  EXPECT_GT(stored().Stats.size(), std::size_t{65536});
  server_->advance(kNode, 30);
  now_ += 60;
  const Couchdb r = collect().first;
  EXPECT_FALSE(r.Skip);
  // 30 more over 60 seconds gives 0.5. The value can only be right if the long line was read back
  // complete, as a shortened one would not parse and the pass would be skipped.
  EXPECT_EQ(at(r, {kNode, "group_39", "a_rather_long_metric_name_number_49"}), JsonValue(0.5));
}

}  // namespace
}  // namespace corvanel
