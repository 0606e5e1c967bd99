// A private nginx on 127.0.0.1, shared by the server tests.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "base/http.h"
#include "integrations/nginx/stub_status.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

// A private nginx: stub status at /status, an HTML page at /html, 204 for everything else.
class NginxServer {
 public:
  // Starts it (on the port of the first start, when it ran before) and waits until it accepts.
  bool start() {
    const std::string nginx = testing::findProgram("nginx");
    if (nginx.empty()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (port_ <= 0) port_ = testing::freeLoopbackPort();
      writeConfig();
      const std::string d = proc_.dir().string();
      if (!proc_.start({nginx, "-e", "stderr", "-p", d + "/", "-c", d + "/nginx.conf", "-g",
                        "daemon off; pid " + d + "/nginx.pid; error_log stderr;"})) {
        return false;
      }
      if (proc_.waitUntil([this] { return testing::loopbackPortAccepts(port_); })) return true;
      proc_.stop();
      // Another process took the port between our probe and nginx's bind: try another.
      if (proc_.log().find("Address already in use") == std::string::npos) return false;
      port_ = -1;
    }
    return false;
  }
  std::string stop() { return proc_.stop(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The stub status page as the test reads it (this read is a request of its own).
  StubStatus status() const {
    const HttpResponse r = httpRequest(url("/status"), "", "GET", {});
    EXPECT_EQ(r.status, "200 OK") << r.body;
    const auto s = scanStubStatus(r.body);
    EXPECT_TRUE(s) << r.body;
    if (s) std::cout << "stub status read by the test:\n" << r.body;
    return s.value_or(StubStatus{});
  }
  std::string log() const { return proc_.log(); }
  int port() const { return port_; }

 private:
  void writeConfig() const {
    const std::string d = proc_.dir().string();
    std::string temp;
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      temp += std::string("  ") + kind + "_temp_path " + d + "/" + kind + ";\n";
    }
    testing::writeFile(proc_.dir() / "nginx.conf",
                       "worker_processes 1;\n"
                       "events { worker_connections 64; }\n"
                       "http {\n"
                       "  access_log off;\n" +
                           temp +
                           "  server {\n"
                           "    listen 127.0.0.1:" +
                           std::to_string(port_) +
                           ";\n"
                           "    location = /status { stub_status; }\n"
                           "    location = /html { default_type text/html;\n"
                           "      return 200 \"<html><body>It works</body></html>\\n\"; }\n"
                           "    location / { return 204; }\n"
                           "  }\n"
                           "}\n");
  }

  testing::ServerProcess proc_;
  int port_ = -1;
};

}  // namespace corvanel::testing
