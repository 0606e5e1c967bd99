// The CouchDB integration through the built binary: CouchDB is not packaged for this system, so
// a stand-in server in this process answers `/_membership` and `/_node/<name>/_stats` on
// 127.0.0.1. Set up through `corvanel integrate` with the answers on standard input, then
// collection passes (`corvanel test`) with the stand-in's counters moved in between, the rates
// checked against the counters the stand-in itself served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/couchdb_standin.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::ordered_json;

const std::string kNode = "couchdb@127.0.0.1";
// Holds characters that would split or end a path segment if sent raw, plus a space and the escape
// character itself. The passes below expect it as node%2Fwith%3Fodd%23chars%20%25.
const std::string kOddNode = "node/with?odd#chars %";
// The prompts follow one another without line breaks because the answers arrive on standard input
// and are not echoed into the output.
const std::string kPrompts =
    "enter couchdb host and port (e.g. http://127.0.0.1:15672): enter couchdb user: "
    "enter couchdb password: ";

class CouchdbIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.listening()); }

  // The output after the three prompts.
  std::string setup(const std::string& uri, const std::string& user, const std::string& password,
                    bool verbose = false) {
    const testing::RunResult r = corvanel(verbose ? std::vector<std::string>{"integrate", "-v"}
                                                  : std::vector<std::string>{"integrate"},
                                          "16\n" + uri + "\n" + user + "\n" + password + "\n");
    // These are EXPECTs, so a failed check still lets the caller compare the output and show it.
    EXPECT_EQ(r.exitCode, testing::integrateExitFor(r)) << r.out << r.err;
    const std::size_t at = r.out.find(kPrompts);
    EXPECT_NE(at, std::string::npos) << r.out;
    // Without the prompts the whole output is returned, which keeps it visible in the caller's
    // failed comparison.
    return at == std::string::npos ? r.out : r.out.substr(at + kPrompts.size());
  }
  std::string conf() const { return home_.file("integrations/couchdb_integration.conf"); }
  // Splits each line at its first "=", so any later "=" inside the stats JSON stays part of the
  // value. Lines without one are dropped.
  std::map<std::string, std::string> stored() const {
    std::map<std::string, std::string> v;
    const std::string text = testing::readFile(home_.file("localstorage/couchdb_integration"));
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto nl = text.find('\n', pos);
      // On a last line without a line break nl is npos; nl - pos is then still larger than what is
      // left, and substr stops at the end of the text.
      const std::string line = text.substr(pos, nl - pos);
      if (const auto eq = line.find('='); eq != std::string::npos) {
        v[line.substr(0, eq)] = line.substr(eq + 1);
      }
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return v;
  }
  // A missing key reads as an empty string, on which stoll throws, so a pass that stored no time
  // fails the test instead of yielding 0.
  std::int64_t storedTime() const { return std::stoll(stored()["last_update_timestamp"]); }

  testing::CouchdbStandIn server_{{.nodes = {kNode, kOddNode}}};
};

// Picks the messages sent under the integration's type id, the value of kTypeIdCouchdb, so entries
// from other parts of the agent do not disturb the comparison.
std::vector<std::string> couchdbLog(const json& data) {
  std::vector<std::string> out;
  for (const json& e : data["log"]) {
    if (e["type_id"] == 1105) out.push_back(e["message"]);
  }
  return out;
}

TEST_F(CouchdbIntegration, SetupTestsTheAnswers) {
  // A wrong password gets CouchDB's error body, which lists no nodes.
  EXPECT_EQ(setup(server_.base(), "admin", "wrong"), "unable to find any nodes\n");
  // A failed setup must leave no config behind, or later passes would collect with answers that
  // were never accepted.
  EXPECT_FALSE(std::filesystem::exists(conf()));
  // Nothing listens on this port, so the connection is refused at once and the message can be
  // compared in full.
  const std::string closedPort = std::to_string(testing::freeLoopbackPort());
  EXPECT_EQ(setup("http://127.0.0.1:" + closedPort, "admin", "s3cret"),
            "unable to fetch couchdb nodes: connection to 127.0.0.1:" + closedPort + " refused\n");
  EXPECT_FALSE(std::filesystem::exists(conf()));

  // Verbose: the node list and the config without its password.
  const std::string out = setup(" " + server_.base() + "/?x=1 ", " admin ", " s3cret ", true);
  EXPECT_THAT(out, HasSubstr("nodes:\n[" + kNode + " " + kOddNode + "]\n"));
  // The address shows that the blanks around the answer and the "/?x=1" at its end are gone before
  // the config is used.
  EXPECT_THAT(out, HasSubstr("{Uri:" + server_.base() + " Username:admin}"));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
  EXPECT_THAT(out, HasSubstr("connection established\n"
                             "integration setup was successful and config file updated\n"));
  EXPECT_EQ(testing::readFile(conf()),
            "uri=" + server_.base() + "\nusername=admin\npassword=s3cret\n");
  // The file holds the password in plain text, so only its owner may read it.
  EXPECT_EQ(testing::fileMode(conf()), 0600u);
  // Setup also writes the initial storage file. Without it the first pass would end with "missing"
  // rather than fetch a tree.
  EXPECT_EQ(testing::readFile(home_.file("localstorage/couchdb_integration")),
            "last_update_timestamp=0\nstats=\n");
}

TEST_F(CouchdbIntegration, PassesFollowTheServersCounters) {
  ASSERT_THAT(setup(server_.base(), "admin", "s3cret"),
              HasSubstr("integration setup was successful and config file updated"));

  const json first = pass();
  EXPECT_EQ(statusEntry(first, "CouchDB")["config_status"], 1);
  EXPECT_EQ(statusEntry(first, "CouchDB")["status"], 1);
  // Both nodes answered, but there is no previous tree: each gets an empty object instead of zero
  // rates, and skip is true.
  EXPECT_EQ(first["couchdb"], json::parse(R"({"stats":{")" + kNode + R"(":{},")" + kOddNode +
                                          R"(":{}},"skip":true})"));
  const std::int64_t t1 = storedTime();
  const std::int64_t served1 = server_.servedRequests(kNode);
  const std::int64_t oddServed1 = server_.servedRequests(kOddNode);
  // The odd name went out as one path segment, the usual one as it is.
  const auto targets = server_.targets();
  EXPECT_THAT(targets, ::testing::Contains("/_node/couchdb@127.0.0.1/_stats"));
  EXPECT_THAT(targets, ::testing::Contains("/_node/node%2Fwith%3Fodd%23chars%20%25/_stats"));

  std::int64_t previousServed = served1;
  // The second round shows that the baseline moves on. Were the first pass's tree still in use,
  // the difference would be 480 requests instead of 240.
  for (int round = 0; round < 2; ++round) {
    server_.advance(kNode, 240);
    server_.advance(kOddNode, 12);
    // Times are stored in whole seconds, and a pass in the same second as the last has no interval
    // and is skipped.
    waitPast(storedTime());
    const std::int64_t before = storedTime();
    const json data = pass();
    const std::int64_t after = storedTime();
    const std::int64_t served = server_.servedRequests(kNode);
    const std::int64_t oddServed = server_.servedRequests(kOddNode);
    // The divisor comes from the two stored times, the same values the collector subtracts, so the
    // expected rates hold however slow the machine is. With 2 seconds between them, 240 requests
    // give 120.
    const double seconds = static_cast<double>(after - before);
    ASSERT_GT(seconds, 0);
    std::cout << "record: " << data["couchdb"]["stats"][kNode]["couchdb"].dump() << "\n"
              << "stand-in: requests " << previousServed << " -> " << served
              << " between stored times " << before << " and " << after << "\n";
    EXPECT_EQ(data["couchdb"]["skip"], false);
    const json& node = data["couchdb"]["stats"][kNode]["couchdb"];
    EXPECT_DOUBLE_EQ(node["httpd"]["requests"].get<double>(), 240 / seconds);
    EXPECT_DOUBLE_EQ(node["auth_cache_hits"].get<double>(), 480 / seconds);
    // Falls by one with each advance call; a falling value gives a negative rate and is not
    // clamped to 0.
    EXPECT_DOUBLE_EQ(node["open_databases"].get<double>(), -1 / seconds);
    EXPECT_EQ(node["request_time"], 0);
    EXPECT_EQ(node["httpd"]["bulk_requests"], 0);
    EXPECT_DOUBLE_EQ(
        data["couchdb"]["stats"][kOddNode]["couchdb"]["httpd"]["requests"].get<double>(),
        12 / seconds);
    EXPECT_EQ(couchdbLog(data), std::vector<std::string>{});
    previousServed = served;
    if (round == 0) {
      EXPECT_EQ(served - served1, 240);
      EXPECT_EQ(oddServed - oddServed1, 12);
      // The time read just before the pass is still that of the first pass, so nothing wrote the
      // store in between.
      EXPECT_EQ(before, t1);
    }
  }

  // The password changed on the server's side: no nodes, an empty tree, not skipped.
  testing::writeFile(conf(), "uri=" + server_.base() + "\nusername=admin\npassword=wrong\n");
  waitPast(storedTime());
  const json wrong = pass();
  // A node list without names is no error to the collector, so the status remains 1 although the
  // login was refused.
  EXPECT_EQ(statusEntry(wrong, "CouchDB")["status"], 1);
  // skip is false because the tree stored by the last round parses, even though no node is left to
  // compare with it.
  EXPECT_EQ(wrong["couchdb"], json::parse(R"({"stats":{},"skip":false})"));
}

}  // namespace
}  // namespace corvanel
