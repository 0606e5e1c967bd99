/*
 * Builds a throwaway certificate chain with the openssl command and serves HTTPS with it on a
 * loopback port. LocalCa must be complete before LocalHttps is made, since the server loads the
 * certificate and key files in its constructor. The server's loop runs on its own thread, and the
 * constructor returns once that loop is running, so a client can connect at once and a later stop
 * is not lost.
 */
#include "support/local_https.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace corvanel::testing {
namespace {

// Runs with an empty environment apart from what runProgram() passes on, and turns a non-zero exit
// into an exception carrying openssl's error output.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = runProgram(argv, {});
  if (r.exitCode != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

}  // namespace

LocalCa::LocalCa(const std::string& extraTrusted)
    : caFile(dir.file("ca.pem")),
      certFile(dir.file("server.pem")),
      keyFile(dir.file("server.key")) {
  const std::string caKey = dir.file("ca.key");
  const std::string caCert = dir.file("ca-cert.pem");
  const std::string request = dir.file("server.csr");
  const std::string extensions = dir.file("server.ext");
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", caKey, "-out", caCert, "-days", "2", "-subj", "/CN=corvanel test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", keyFile, "-out", request, "-subj", "/CN=127.0.0.1"});
  // The signing step below reads these extensions from the file. A client that connects to an IP
  // address checks it against the IP entry of subjectAltName, so the common name alone would not
  // do.
  writeFile(extensions,
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl({"x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-CAcreateserial",
           "-out", certFile, "-days", "2", "-extfile", extensions});
  // Only the CA's certificate goes into the trusted file; its key stays in a separate file of the
  // same directory.
  writeFile(caFile, extraTrusted + readFile(caCert));
}

LocalHttps::LocalHttps(const LocalCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.certFile.c_str(), ca.keyFile.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("cannot load the server certificate");
  // Distinct client ports seen: one per TLS connection.
  auto ports = std::make_shared<std::pair<std::mutex, std::set<int>>>();
  // Handlers run on the server's worker threads, hence the lock. Two requests over one kept
  // connection come from the same client port and count once. Both handlers share the set through
  // the pointer, which keeps it alive after the constructor returns.
  auto count = [this, ports](const httplib::Request& req) {
    std::lock_guard lock(ports->first);
    if (ports->second.insert(req.remote_port).second) connections_.fetch_add(1);
  };
  server_->Post(".*", [count](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content(req.body, "text/plain");
  });
  server_->Get(".*", [count](const httplib::Request& req, httplib::Response& res) {
    count(req);
    res.set_content("ok", "text/plain");
  });
  server_->set_keep_alive_max_count(100000);
  // Stopping waits for open connections, which the client keeps: let idle ones go soon.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Thrown before the thread starts, so nothing is left to join.
  if (port_ <= 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalHttps::~LocalHttps() {
  // Stopping makes listen_after_bind() return, which lets the join finish.
  server_->stop();
  thread_.join();
}

std::string LocalHttps::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace corvanel::testing
