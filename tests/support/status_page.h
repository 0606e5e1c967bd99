// A status page on 127.0.0.1 for the tests of an integration that reads one over HTTP: GET of
// its path answers with the code, body and content type set last. Bound and listening once
// made; requests wait in the backlog until the server's loop runs.
#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvanel::testing {

class StatusPage {
 public:
  explicit StatusPage(std::string path);
  ~StatusPage();
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;

  // What the next requests get.
  void answer(int code, std::string body, std::string type = "text/plain");
  // "http://127.0.0.1:<port><path><query>".
  std::string url(std::string_view query = "") const;
  int port() const { return port_; }

 private:
  const std::string path_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int port_ = -1;
  mutable std::mutex mutex_;  // the answer is read on the server's thread
  int code_ = 200;
  std::string body_, type_ = "text/plain";
};

}  // namespace corvanel::testing
