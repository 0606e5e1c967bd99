// A private redis-server on 127.0.0.1 behind a password, shared by the server tests.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "integrations/redis/info.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

// Blanks and "=" or "#" would not survive the config file; this one does and is unmistakable.
inline const std::string kRedisPassword = "Zq7-unlikely-w4tchw0rd";

class RedisServer {
 public:
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testing::freeLoopbackPort();
      // The password in a file, not on the server's own command line.
      testing::writeFile(proc_.dir() / "redis.conf",
                         "bind 127.0.0.1\nport " + std::to_string(port_) + "\nrequirepass " +
                             kRedisPassword + "\nsave \"\"\nappendonly no\ndir " +
                             proc_.dir().string() + "\nlogfile \"\"\ndaemonize no\n");
      if (!proc_.start({testing::findProgram("redis-server"), proc_.file("redis.conf")})) {
        return false;
      }
      if (proc_.waitUntil([&] { return testing::loopbackPortAccepts(port_); })) return true;
      proc_.stop();
      if (proc_.log().find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }
  std::string stop() { return proc_.stop(); }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

  // The server's client run by the test itself (not `--raw info`, so the watch can tell the
  // agent's runs apart).
  RunResult cli(std::vector<std::string> args, const std::optional<std::string>& in = {}) const {
    args.insert(args.begin(), {testing::findProgram("redis-cli"), "-p", portText()});
    return testing::runProgram(args, {{"REDISCLI_AUTH", kRedisPassword}}, in);
  }
  // INFO as the server reports it now, printed for the record.
  Redis info() const {
    const RunResult r = cli({"info"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::cout << "INFO read by the test:\n" << r.out << "\n";
    return parseRedisInfo(r.out, true);
  }
  // Bounded load: count SETs (and as many GETs) into database db.
  void load(int db, int count) const {
    std::string commands = "SELECT " + std::to_string(db) + "\n";
    for (int i = 0; i < count; ++i) {
      commands += "SET key" + std::to_string(i) + " v\nGET key" + std::to_string(i) + "\n";
    }
    const RunResult r = cli({}, commands);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::string log() const { return proc_.log(); }

 private:
  testing::ServerProcess proc_;
  int port_ = -1;
};

}  // namespace corvanel::testing
