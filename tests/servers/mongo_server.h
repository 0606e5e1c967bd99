// The MongoDB shell the server tests run and a wire-protocol stand-in server for it (node running
// tests/fake_mongod on 127.0.0.1), shared by the server tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

inline std::string mongoshPath() {
  const char* env = std::getenv("CORVANEL_MONGOSH");
  return env != nullptr && env[0] != '\0' ? env : CORVANEL_MONGOSH;
}

// The stand-in server: node running fake_mongod.js on a private directory.
class FakeMongod {
 public:
  // Counters start past 2^31 (insert crosses it between passes) and past 2^32 (update,
  // command), where a shell's 64-bit rendering matters.
  // Without clusterMonitor, connectionStatus shows the user without serverStatus on the cluster.
  void configure(const std::string& user, const std::string& password, int statusDelayMs = 0,
                 bool clusterMonitor = true) {
    nlohmann::ordered_json c = {{"user", user},
                                {"password", password},
                                {"statusDelayMs", statusDelayMs},
                                {"clusterMonitor", clusterMonitor}};
    c["counters"] = {{"insert", "2147483600"}, {"query", "98231"}, {"update", "4294967290"},
                     {"delete", "37"},         {"getmore", "0"},   {"command", "9007199254740"}};
    c["step"] = {{"insert", 31}, {"query", 13},  {"update", 5},
                 {"delete", 1},  {"getmore", 0}, {"command", 977}};
    testing::writeFile(p_.dir() / "config.json", c.dump());
  }
  bool start() {
    const std::string node = testing::findProgram("node");
    if (node.empty() || !p_.start({node, FAKE_MONGOD_JS, p_.dir().string()})) return false;
    if (!p_.waitUntil([&] { return std::filesystem::exists(p_.dir() / "port"); })) return false;
    port_ = testing::readFile(p_.dir() / "port");
    return true;
  }
  const std::string& port() const { return port_; }
  // The serverStatus answers so far, oldest first, 64-bit values as {"$numberLong": text}.
  std::vector<nlohmann::ordered_json> statuses() const {
    std::vector<nlohmann::ordered_json> out;
    for (int n = 1; std::filesystem::exists(p_.dir() / ("status-" + std::to_string(n) + ".json"));
         ++n) {
      out.push_back(nlohmann::ordered_json::parse(
          testing::readFile(p_.dir() / ("status-" + std::to_string(n) + ".json"))));
    }
    return out;
  }
  std::string commands() const {
    const std::filesystem::path log = p_.dir() / "commands.log";
    return std::filesystem::exists(log) ? testing::readFile(log) : "";
  }

 private:
  testing::ServerProcess p_;
  std::string port_;
};

}  // namespace corvanel::testing
