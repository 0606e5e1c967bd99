// A private RabbitMQ broker (with its own epmd) on 127.0.0.1, shared by the server tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/http.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

inline const std::string kRabbitmqBroker = "/usr/lib/rabbitmq/bin/rabbitmq-server";
inline const std::string kSetpriv = "/usr/bin/setpriv";

// A private broker. The Debian wrapper in /usr/sbin switches to the rabbitmq user when run as
// root; the script it wraps runs the node as whoever starts it, with the paths given here.
class RabbitmqBroker {
 public:
  bool start() {
    const std::string epmd = testing::findProgram("epmd");
    if (epmd.empty() || ::access(kRabbitmqBroker.c_str(), X_OK) != 0 ||
        ::access(kSetpriv.c_str(), X_OK) != 0) {
      return false;
    }
    epmdPort_ = testing::freeLoopbackPort();
    // In the foreground, as our child: a node would otherwise start one as a daemon that
    // outlives the test.
    if (!epmd_.start({kSetpriv, "--pdeathsig", "KILL", "--", epmd, "-port",
                      std::to_string(epmdPort_), "-address", "127.0.0.1"}) ||
        !epmd_.waitUntil([this] { return testing::loopbackPortAccepts(epmdPort_); })) {
      return false;
    }
    amqpPort_ = testing::freeLoopbackPort();
    mgmtPort_ = testing::freeLoopbackPort();
    const int distPort = testing::freeLoopbackPort();
    const std::string d = node_.dir().string();
    testing::writeFile(
        node_.dir() / "rabbitmq.conf",
        "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqpPort_) +
            "\nmanagement.tcp.ip = 127.0.0.1\nmanagement.tcp.port = " + std::to_string(mgmtPort_) +
            // Queue statistics every second rather than every five.
            "\ncollect_statistics_interval = 1000\n");
    testing::writeFile(node_.dir() / "enabled_plugins", "[rabbitmq_management].\n");
    testing::writeFile(node_.dir() / "rabbitmq-env.conf", "");
    nodeName_ = "corvanel-test-" + std::to_string(::getpid()) + "@localhost";
    // The script stays as the node's parent and stops it cleanly on SIGTERM; it gets one too
    // when this process dies without its destructors (a crash), so no node outlives the test.
    if (!node_.start({kSetpriv, "--pdeathsig", "TERM", "--", "/usr/bin/env", "HOME=" + d,
                      "RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf",
                      "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
                      "RABBITMQ_ADVANCED_CONFIG_FILE=" + d + "/advanced.config",
                      "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
                      "RABBITMQ_MNESIA_BASE=" + d + "/mnesia", "RABBITMQ_LOG_BASE=" + d + "/log",
                      "RABBITMQ_LOGS=-", "RABBITMQ_NODENAME=" + nodeName_,
                      "RABBITMQ_DIST_PORT=" + std::to_string(distPort),
                      "ERL_EPMD_PORT=" + std::to_string(epmdPort_), "ERL_EPMD_ADDRESS=127.0.0.1",
                      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface "
                      "{127,0,0,1}",
                      kRabbitmqBroker})) {
      return false;
    }
    // It takes seconds to boot, longer on a busy machine.
    return node_.waitUntil([this] { return api("GET", "/api/overview").status == "200 OK"; },
                           std::chrono::seconds(120));
  }

  // Stops the node (it shuts down cleanly on SIGTERM), then its epmd.
  std::string stop() {
    const std::string text = node_.stop(std::chrono::seconds(60));
    epmd_.stop();
    return text;
  }

  // A management API request as the administrator (guest, allowed from loopback).
  HttpResponse api(const std::string& method, const std::string& path,
                   const std::string& body = "") const {
    HttpOptions opts;
    opts.basicAuth = BasicAuth{"guest", "guest"};
    return httpRequest(uri() + path, body, method,
                       body.empty() ? HeaderMap{} : HeaderMap{{"Content-Type", "application/json"}},
                       opts);
  }
  nlohmann::ordered_json apiJson(const std::string& path) const {
    const HttpResponse r = api("GET", path);
    EXPECT_EQ(r.status, "200 OK") << path << ": " << r.body;
    return nlohmann::ordered_json::parse(r.body, nullptr, false);
  }

  // A shell line (an rabbitmqctl command as an operator would paste it) with rabbitmqctl on the
  // path and pointed at this node, as the user who started it.
  RunResult ctl(const std::string& line) const {
    const std::string d = node_.dir().string();
    return testing::runProgram({"/bin/sh", "-c", line},
                               {{"PATH", "/usr/lib/rabbitmq/bin:/usr/bin:/bin"},
                                {"HOME", d},
                                {"RABBITMQ_CONF_ENV_FILE", d + "/rabbitmq-env.conf"},
                                {"RABBITMQ_NODENAME", nodeName_},
                                {"ERL_EPMD_PORT", std::to_string(epmdPort_)}});
  }

  std::string uri() const { return "http://127.0.0.1:" + std::to_string(mgmtPort_); }
  const std::string& nodeName() const { return nodeName_; }
  std::string log() const { return node_.log(); }

 private:
  testing::ServerProcess epmd_;  // declared first: stopped after the node
  testing::ServerProcess node_;
  int epmdPort_ = -1, amqpPort_ = -1, mgmtPort_ = -1;
  std::string nodeName_;
};

}  // namespace corvanel::testing
