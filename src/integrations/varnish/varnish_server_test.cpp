// The Varnish integration against a real varnishd started here in the foreground with a private
// working directory, listening on 127.0.0.1 in front of a small loopback backend of the test's
// own. This varnishstat has no way to name an instance but -n (7.1 reads no variable for it), so
// the agent finds a stand-in `varnishstat` first on its search path that adds -n for this
// instance and runs the real one. Setup through `corvanel integrate`, passes through
// `corvanel test`, with requests in between; the record is checked against the counters
// varnishstat shows at the same moment.
#include "servers/varnish_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/exec.h"
#include "base/numbers.h"
#include "integrations/varnish/varnish.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::VarnishBackend;
using testing::VarnishServer;
using json = nlohmann::ordered_json;
using Counters = std::map<std::string, std::int64_t>;

class VarnishIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::findProgram("varnishstat").empty())
        << "varnish is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(varnish_.start(backend_.port())) << varnish_.log();
    standIn(varnish_.instance());
    std::filesystem::create_directories(home_.path() / "localstorage");
  }

  // The agent's varnishstat: the real one with -n dir.
  void standIn(const std::string& dir) {
    const auto p = bin_.path() / "varnishstat";
    testing::writeFile(
        p, "#!/bin/sh\nexec " + testing::findProgram("varnishstat") + " -n '" + dir + "' \"$@\"\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    agentEnv_ = {{"PATH", bin_.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}};
  }

  // `integrate` choosing Varnish: what follows the menu's prompt.
  std::string setup() {
    const testing::RunResult r = corvanel({"integrate"}, "13\n");
    EXPECT_EQ(r.exitCode, testing::integrateExitFor(r)) << r.out << r.err;
    const std::string prompt = "please select a service for integration: ";
    const std::size_t at = r.out.find(prompt);
    return at == std::string::npos ? r.out : r.out.substr(at + prompt.size());
  }
  std::string conf() const { return home_.file("integrations/varnish_integration.conf"); }
  std::string storagePath() const { return home_.file("localstorage/varnish_integration"); }

  // The storage file: its time, and the raw counters by field name.
  std::pair<std::int64_t, Counters> stored() const {
    std::map<std::string, std::string> v;
    std::ifstream in(storagePath());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    Counters c;
    for (const VarnishField& f : Varnish::kFields) {
      c[std::string(f.name)] = parseI64(v[std::string(f.storageKey)]).value_or(-1);
    }
    return {parseI64(v["last_update_timestamp"]).value_or(-1), c};
  }

  // Requests through the cache, each on a connection of its own.
  void get(const std::string& path) const {
    ASSERT_THAT(testing::loopbackExchange(varnish_.port(), "GET " + path +
                                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                               "Connection: close\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }

  static std::vector<std::string> varnishLog(const json& data) {
    std::vector<std::string> out;
    for (const json& e : data["log"]) {
      if (e["type_id"] == 1090) out.push_back(e["message"]);
    }
    return out;
  }

  static json skippedRecord() {
    json r;
    for (const VarnishField& f : Varnish::kFields) r[std::string(f.key)] = "";
    r["cpu"] = "";
    r["memory"] = "";
    r["skip"] = true;
    return r;
  }

  VarnishBackend backend_;
  VarnishServer varnish_;
  testing::TempDir bin_;
};

// The resident MiB of the varnishd processes, as /proc shows them now.
double varnishdMib() {
  auto pids = executeCommand("pidof", {"varnishd"});
  double kib = 0;
  std::istringstream ids(pids.value_or(""));
  for (std::string pid; ids >> pid;) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) kib += std::stod(line.substr(6));
    }
  }
  return kib / 1024;
}

TEST_F(VarnishIntegration, PassesFollowTheCache) {
  EXPECT_EQ(setup(), "integration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf()), "enabled=true\n");
  std::string initial = "last_update_timestamp=\n";
  for (const VarnishField& f : Varnish::kFields) initial += std::string(f.storageKey) + "=0\n";
  EXPECT_EQ(testing::readFile(storagePath()), initial);

  // First pass after setup: the empty time does not convert; the baseline is stored.
  const json first = pass();
  EXPECT_EQ(statusEntry(first, "Varnish")["config_status"], 1);
  EXPECT_EQ(statusEntry(first, "Varnish")["status"], 1);
  EXPECT_EQ(first["varnish"], skippedRecord());
  EXPECT_THAT(varnishLog(first),
              ElementsAre("Unable to convert varnish storage param to int: parsing \"\": invalid "
                          "syntax",
                          "varnish conversion error"));
  const auto [t1, b1] = stored();

  // Ten pages fetched once (misses), then each three more times (hits).
  waitPast(t1);
  constexpr int kPages = 10, kRepeats = 3;
  for (int i = 0; i < kPages; ++i) get("/p" + std::to_string(i));
  for (int r = 0; r < kRepeats; ++r) {
    for (int i = 0; i < kPages; ++i) get("/p" + std::to_string(i));
  }
  const Counters ahead = varnish_.counters();
  const json second = pass();
  const Counters behind = varnish_.counters();
  const double mib = varnishdMib();
  const auto [t2, b2] = stored();
  const json& v = second["varnish"];
  std::cout << "record of the second pass:\n"
            << v.dump() << "\nvarnishstat -1 -n <dir> just before the pass (MAIN.):";
  for (const auto& [name, value] : ahead) {
    if (b2.contains(name)) std::cout << " " << name << "=" << value;
  }
  std::cout << "\nthe first pass stored at " << t1 << ":";
  for (const auto& [name, value] : b1) std::cout << " " << name << "=" << value;
  std::cout << "\nthe second pass stored at " << t2 << ":";
  for (const auto& [name, value] : b2) std::cout << " " << name << "=" << value;
  std::cout << "\nvarnishd resident MiB read by the test just after: " << mib << "\n";

  ASSERT_GT(t2, t1);
  EXPECT_THAT(varnishLog(second), ::testing::IsEmpty());
  EXPECT_EQ(v["skip"], false);
  const double seconds = static_cast<double>(t2 - t1);
  for (const VarnishField& f : Varnish::kFields) {
    const std::string name(f.name);
    if (f.counter.empty()) continue;
    if (!ahead.contains(name)) {
      // Not in this version's output (MAIN.backend_toolate): kept, reported as "".
      EXPECT_EQ(v[std::string(f.key)], "") << name;
      continue;
    }
    // The pass read the counters between the test's two readings.
    EXPECT_GE(b2.at(name), ahead.at(name)) << name;
    EXPECT_LE(b2.at(name), behind.at(name)) << name;
    const std::int64_t diff = b2.at(name) - b1.at(name);
    EXPECT_EQ(v[std::string(f.key)], diff <= 0 ? "0" : formatTwoDecimals(diff / seconds)) << name;
  }
  // Nothing but the test's requests went through the cache.
  EXPECT_EQ(b2.at("MainCacheMiss") - b1.at("MainCacheMiss"), kPages);
  EXPECT_EQ(b2.at("MainCacheHit") - b1.at("MainCacheHit"), kPages * kRepeats);
  EXPECT_EQ(b2.at("MainClientReq") - b1.at("MainClientReq"), kPages * (kRepeats + 1));
  EXPECT_EQ(b2.at("MainSessConn") - b1.at("MainSessConn"), kPages * (kRepeats + 1));
  EXPECT_EQ(b2.at("MainBackendReq") - b1.at("MainBackendReq"), kPages);
  EXPECT_EQ(v["cache_hit_rate"], "0.75");
  // CPU and memory of the varnishd processes: the manager and the cache child.
  const double cpu = parseF64(v["cpu"].get<std::string>()).value_or(-1);
  const double memory = parseF64(v["memory"].get<std::string>()).value_or(-1);
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 200);
  EXPECT_GT(memory, 0);
  EXPECT_NEAR(memory, mib, std::max(2.0, mib * 0.2));

  // Varnish restarted: its counters start again lower, which gives "0", and the new baseline is
  // kept.
  varnish_.stop();
  ASSERT_TRUE(varnish_.start(backend_.port())) << varnish_.log();
  get("/after-restart");
  waitPast(t2);
  const json back = pass();
  const auto [t3, b3] = stored();
  EXPECT_GT(t3, t2);
  EXPECT_LT(b3.at("MainClientReq"), b2.at("MainClientReq"));
  EXPECT_EQ(back["varnish"]["skip"], false);
  EXPECT_EQ(back["varnish"]["client_req"], "0");
  EXPECT_EQ(back["varnish"]["cache_hit_rate"], "1");
  EXPECT_THAT(varnishLog(back), ::testing::IsEmpty());
}

TEST_F(VarnishIntegration, NoInstanceOrNoVarnishstat) {
  // varnishstat that finds no running instance (an empty working directory).
  testing::TempDir empty;
  standIn(empty.path().string());
  EXPECT_EQ(setup(), "could not get varnish stats using varnishstat command\n");
  EXPECT_FALSE(std::filesystem::exists(conf()));

  // Set up by hand: the quick test fails, so the collector does not run.
  testing::writeFile(conf(), "enabled=true\n");
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "Varnish")["config_status"], 1);
  EXPECT_EQ(statusEntry(data, "Varnish")["status"], 0);
  EXPECT_EQ(data["varnish"]["skip"], false);
  EXPECT_EQ(data["varnish"]["sess_conn"], "");
  EXPECT_THAT(varnishLog(data), ::testing::IsEmpty());
  std::filesystem::remove(conf());

  // No varnishstat on the search path at all.
  agentEnv_ = {{"PATH", empty.path().string()}};
  EXPECT_EQ(setup(), "varnishstat not detected on this server\n");
  EXPECT_FALSE(std::filesystem::exists(conf()));
  EXPECT_FALSE(std::filesystem::exists(storagePath()));
}

}  // namespace
}  // namespace corvanel
