// A private php-fpm pool behind a private nginx on 127.0.0.1, shared by the server tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "base/http.h"
#include "integrations/fpm/status_page.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

// The pool manager from the Debian package: /usr/sbin/php-fpm<version>.
inline std::string fpmProgram() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/sbin", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("php-fpm") && access(e.path().c_str(), X_OK) == 0) return e.path();
  }
  return "";
}

// Starts proc on a fresh port from pick() until it accepts there; another process may take a
// probed port before the server binds it, so that case tries another.
inline bool startOnFreePort(ServerProcess& proc, int& port,
                            const std::function<std::vector<std::string>()>& argv) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (port <= 0) port = testing::freeLoopbackPort();
    if (!proc.start(argv())) return false;
    if (proc.waitUntil([&] { return testing::loopbackPortAccepts(port); })) return true;
    proc.stop();
    if (proc.log().find("Address already in use") == std::string::npos) return false;
    port = -1;
  }
  return false;
}

// A private pool of two static children with its status page at /status and ping at /ping,
// behind nginx, which also serves an HTML page at /html, a JSON page without start figures at
// /nostart and 204 for everything else.
class FpmServer {
 public:
  bool start() { return startPool() && startWeb(); }
  bool startPool() {
    return startOnFreePort(pool_, poolPort_, [this] {
      const std::string d = pool_.dir().string();
      testing::writeFile(pool_.dir() / "pool.conf",
                         "[global]\n"
                         "error_log = /proc/self/fd/2\n"
                         "[www]\n"
                         "listen = 127.0.0.1:" +
                             std::to_string(poolPort_) +
                             "\n"
                             "pm = static\n"
                             "pm.max_children = 2\n"
                             "pm.status_path = /status\n"
                             "ping.path = /ping\n");
      std::vector<std::string> argv{fpmProgram(), "-F", "-y", d + "/pool.conf", "-p", d};
      if (geteuid() == 0) argv.push_back("-R");
      return argv;
    });
  }
  std::string stopPool() { return pool_.stop(); }
  bool startWeb() {
    return startOnFreePort(web_, webPort_, [this] {
      const std::string d = web_.dir().string();
      std::string temp;
      for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        temp += std::string("  ") + kind + "_temp_path " + d + "/" + kind + ";\n";
      }
      testing::writeFile(
          web_.dir() / "nginx.conf",
          "worker_processes 1;\n"
          "events { worker_connections 64; }\n"
          "http {\n"
          "  access_log off;\n" +
              temp +
              "  server {\n"
              "    listen 127.0.0.1:" +
              std::to_string(webPort_) +
              ";\n"
              "    location ~ ^/(status|ping)$ {\n"
              "      fastcgi_param REQUEST_METHOD $request_method;\n"
              "      fastcgi_param QUERY_STRING $query_string;\n"
              "      fastcgi_param REQUEST_URI $request_uri;\n"
              "      fastcgi_param SCRIPT_NAME $uri;\n"
              "      fastcgi_param SCRIPT_FILENAME $uri;\n"
              "      fastcgi_pass 127.0.0.1:" +
              std::to_string(poolPort_) +
              ";\n"
              "    }\n"
              "    location = /html { default_type text/html;\n"
              "      return 200 \"<html><body>It works</body></html>\\n\"; }\n"
              "    location = /nostart { default_type application/json;\n"
              "      return 200 '{\"pool\":\"www\",\"start since\":5,\"processes\":[]}'; }\n"
              "    location / { return 204; }\n"
              "  }\n"
              "}\n");
      return std::vector<std::string>{testing::findProgram("nginx"),
                                      "-e",
                                      "stderr",
                                      "-p",
                                      d + "/",
                                      "-c",
                                      d + "/nginx.conf",
                                      "-g",
                                      "daemon off; pid " + d + "/nginx.pid; error_log stderr;"};
    });
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(webPort_) + path;
  }
  // The pool's own page as the test reads it (this read is a request of its own).
  FpmStructurePure status() const {
    const HttpResponse r = httpRequest(url("/status?json&full"), "", "GET", {});
    EXPECT_EQ(r.status, "200 OK") << r.body;
    const auto s = parseFpmStatusPage(r.body);
    EXPECT_TRUE(s) << r.body;
    if (s) std::cout << "status page read by the test:\n" << r.body << "\n";
    return s.value_or(FpmStructurePure{});
  }
  std::string log() const { return "pool:\n" + pool_.log() + "\nnginx:\n" + web_.log(); }
  int port() const { return webPort_; }

 private:
  testing::ServerProcess pool_, web_;
  int poolPort_ = -1, webPort_ = -1;
};

}  // namespace corvanel::testing
