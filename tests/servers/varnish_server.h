// A private varnishd on 127.0.0.1 in front of a small backend, shared by the server tests.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "base/exec.h"
#include "base/numbers.h"
#include "integrations/varnish/varnish.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

using VarnishCounters = std::map<std::string, std::int64_t>;

// A backend on 127.0.0.1 whose every page may be cached for five minutes.
class VarnishBackend {
 public:
  VarnishBackend() {
    server_.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "max-age=300");
      res.set_content("page " + req.path + "\n", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~VarnishBackend() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// A private varnishd: -F in the foreground, -n in its temporary directory, no jail (it runs as
// the test's user), a small cache and thread pool.
class VarnishServer {
 public:
  bool start(int backendPort) {
    std::string varnishd = testing::findProgram("varnishd");
    if (varnishd.empty() && std::filesystem::exists("/usr/sbin/varnishd")) {
      varnishd = "/usr/sbin/varnishd";
    }
    if (varnishd.empty()) return false;
    testing::writeFile(proc_.dir() / "default.vcl",
                       "vcl 4.1;\nbackend default { .host = \"127.0.0.1\"; .port = \"" +
                           std::to_string(backendPort) + "\"; }\n");
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testing::freeLoopbackPort();
      if (!proc_.start({varnishd, "-F", "-j", "none", "-n", instance(), "-a",
                        "127.0.0.1:" + std::to_string(port_), "-f", proc_.file("default.vcl"), "-T",
                        "none", "-s", "malloc,16m", "-p", "thread_pools=1", "-p",
                        "thread_pool_min=10"})) {
        return false;
      }
      if (proc_.waitUntil(
              [this] { return testing::loopbackPortAccepts(port_) && !counters().empty(); })) {
        return true;
      }
      proc_.stop();
      if (proc_.log().find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }
  std::string stop() { return proc_.stop(); }
  std::string instance() const { return proc_.file("instance"); }
  int port() const { return port_; }
  std::string log() const { return proc_.log(); }
  // The MAIN counters as varnishstat shows them now ({} when it cannot reach the instance).
  VarnishCounters counters() const {
    auto out = executeCommand("varnishstat", {"-1", "-n", instance(), "-t", "0"});
    VarnishCounters c;
    if (!out) return c;
    for (const auto& [name, value] : parseVarnishCounterLines(*out)) {
      if (name.starts_with("Main")) {
        if (auto v = parseI64(value)) c[name] = *v;
      }
    }
    return c;
  }

 private:
  testing::ServerProcess proc_;
  int port_ = -1;
};

}  // namespace corvanel::testing
