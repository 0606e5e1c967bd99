// An HTTPS server on 127.0.0.1 whose certificate comes from a CA made for it, for tests and
// benchmarks of the TLS path. Requests are trusted through caFile() (HttpOptions::caFile).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_support.h"

namespace httplib {
class SSLServer;
}

namespace corvanel::testing {

// A CA and a certificate for 127.0.0.1 signed by it, made with the openssl command.
struct LocalCa {
  // extraTrusted: a PEM bundle appended to the CA file (the system's, to give the file the size
  // of a real trust store); empty for the test CA alone.
  explicit LocalCa(const std::string& extraTrusted = "");
  TempDir dir;
  std::string caFile;    // the trusted certificates
  std::string certFile;  // the server's certificate
  std::string keyFile;   // and its key
};

// Answers POST with the request body and anything else with "ok", keeping connections open.
class LocalHttps {
 public:
  explicit LocalHttps(const LocalCa& ca);
  ~LocalHttps();
  LocalHttps(const LocalHttps&) = delete;
  LocalHttps& operator=(const LocalHttps&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const;
  // TLS connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

}  // namespace corvanel::testing
