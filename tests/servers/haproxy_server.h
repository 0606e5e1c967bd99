// A private haproxy on 127.0.0.1, shared by the server tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/http.h"
#include "integrations/haproxy/stats_csv.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

// A private haproxy: the stats page at /stats on one port and, behind basic authentication, on
// another; a frontend "web" whose backend "app" balances over two servers that are a third
// frontend "origin" answering every request itself (and a short CSV page at /broken).
class HaproxyServer {
 public:
  bool start() {
    const std::string haproxy = testing::findProgram("haproxy");
    if (haproxy.empty()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      for (int& port : ports_) port = testing::freeLoopbackPort();
      testing::writeFile(proc_.dir() / "haproxy.cfg", config());
      if (!proc_.start({haproxy, "-db", "-f", proc_.file("haproxy.cfg")})) return false;
      if (proc_.waitUntil([this] {
            for (int port : ports_) {
              if (!testing::loopbackPortAccepts(port)) return false;
            }
            return true;
          })) {
        return true;
      }
      proc_.stop();
      // Another process took a port between our probe and haproxy's bind: try others.
      if (proc_.log().find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }
  std::string stop() { return proc_.stop(); }
  std::string log() const { return proc_.log(); }

  std::string statsUrl() const { return base(kStats) + "/stats"; }
  std::string lockedUrl() const { return base(kLocked) + "/stats"; }
  std::string brokenUrl() const { return base(kOrigin) + "/broken"; }
  std::string base(int which) const { return "http://127.0.0.1:" + std::to_string(ports_[which]); }

  // The statistics page as the test reads it now (this read is a request to "stats" itself).
  HaproxyProxies figures(std::string* text = nullptr) const {
    const HttpResponse r = httpRequest(statsUrl() + "?stats;csv;norefresh", "", "GET", {});
    EXPECT_EQ(r.status, "200 OK") << r.body;
    auto proxies = parseHaproxyCsv(r.body);
    EXPECT_TRUE(proxies) << r.body;
    if (text) *text = r.body;
    return proxies.value_or(HaproxyProxies{});
  }

  // requests GETs through "web", each on a connection of its own.
  void traffic(int requests) const {
    for (int i = 0; i < requests; ++i) {
      ASSERT_THAT(testing::loopbackExchange(ports_[kWeb],
                                            "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Connection: close\r\n\r\n"),
                  ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    }
  }

  static constexpr int kStats = 0, kLocked = 1, kWeb = 2, kOrigin = 3;

 private:
  std::string config() const {
    const auto bind = [this](int which) {
      return "    bind 127.0.0.1:" + std::to_string(ports_[which]) + "\n";
    };
    return "global\n"
           "    maxconn 200\n"
           "defaults\n"
           "    mode http\n"
           "    timeout connect 2s\n"
           "    timeout client 5s\n"
           "    timeout server 5s\n"
           "frontend stats\n" +
           bind(kStats) +
           "    stats enable\n"
           "    stats uri /stats\n"
           "frontend locked\n" +
           bind(kLocked) +
           "    stats enable\n"
           "    stats uri /stats\n"
           "    stats auth watcher:s3cret\n"
           "frontend web\n" +
           bind(kWeb) +
           "    default_backend app\n"
           "backend app\n"
           "    balance roundrobin\n"
           "    server app1 127.0.0.1:" +
           std::to_string(ports_[kOrigin]) +
           "\n"
           "    server app2 127.0.0.1:" +
           std::to_string(ports_[kOrigin]) +
           "\n"
           "frontend origin\n" +
           bind(kOrigin) +
           "    http-request return status 200 content-type text/csv string \"a,b\\n1\\n\" "
           "if { path /broken }\n"
           "    http-request return status 200 content-type text/plain string \"hello\\n\"\n";
  }

  testing::ServerProcess proc_;
  std::array<int, 4> ports_{};
};

}  // namespace corvanel::testing
