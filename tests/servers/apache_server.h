// A private apache2 on 127.0.0.1, shared by the server tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "base/http.h"
#include "integrations/apache/status_page.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

inline constexpr const char* kApache = "/usr/sbin/apache2";
inline constexpr const char* kModules = "/usr/lib/apache2/modules/";

// A private apache2: the status handler at /server-status, a plain HTML page at /page.html,
// 404 for everything else.
class ApacheServer {
 public:
  bool start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = testing::freeLoopbackPort();
      writeConfig();
      if (!proc_.start({kApache, "-f", proc_.file("httpd.conf"), "-DFOREGROUND"})) return false;
      if (proc_.waitUntil([this] { return testing::loopbackPortAccepts(port_); })) return true;
      proc_.stop();
      // Another process took the port between our probe and the server's bind: try another.
      if (proc_.log().find("Address already in use") == std::string::npos) return false;
    }
    return false;
  }
  std::string stop() { return proc_.stop(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The status page as the test reads it (a request of its own, counted after it is answered).
  Apache status() const {
    const HttpResponse r = httpRequest(url("/server-status?auto"), "", "GET", {});
    EXPECT_EQ(r.status, "200 OK") << r.body;
    std::cout << "status page read by the test:\n" << r.body;
    return parseApacheStubStats(r.body);
  }
  std::string log() const { return proc_.log(); }
  int port() const { return port_; }

 private:
  void writeConfig() const {
    const std::string d = proc_.dir().string();
    // Run as root, the workers become nobody: they must reach the page's file.
    std::filesystem::permissions(proc_.dir(), std::filesystem::perms(0755));
    std::filesystem::create_directories(proc_.dir() / "htdocs");
    testing::writeFile(proc_.dir() / "htdocs" / "page.html",
                       "<html><body><h1>It works</h1></body></html>\n");
    std::string conf = "ServerRoot \"" + d + "\"\nDefaultRuntimeDir \"" + d + "\"\nPidFile \"" + d +
                       "/httpd.pid\"\nErrorLog /dev/stderr\n" +
                       "Listen 127.0.0.1:" + std::to_string(port_) + "\nServerName 127.0.0.1\n";
    for (const char* m : {"mpm_event", "authz_core", "authz_host", "status"}) {
      conf += std::string("LoadModule ") + m + "_module " + kModules + "mod_" + m + ".so\n";
    }
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    conf +=
        "StartServers 1\nServerLimit 1\nThreadsPerChild 8\nMaxRequestWorkers 8\n"
        "MinSpareThreads 1\nMaxSpareThreads 8\nExtendedStatus On\n"
        "DocumentRoot \"" +
        d + "/htdocs\"\n" +
        "<Location \"/server-status\">\n  SetHandler server-status\n"
        "  Require ip 127.0.0.1\n</Location>\n";
    testing::writeFile(proc_.dir() / "httpd.conf", conf);
  }

  testing::ServerProcess proc_;
  int port_ = -1;
};

}  // namespace corvanel::testing
