/*
 * Serves one changeable answer from a thread of its own. answer() replaces code, body and type
 * under the same lock the handler holds while copying them out, so a reply does not mix two
 * answers.
 */
#include "support/status_page.h"

#include <gtest/gtest.h>

#include <utility>

namespace corvanel::testing {

StatusPage::StatusPage(std::string path) : path_(std::move(path)) {
  server_.Get(path_, [this](const httplib::Request&, httplib::Response& res) {
    const std::lock_guard lock(mutex_);
    res.status = code_;
    res.set_content(body_, type_);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) ADD_FAILURE() << "no loopback listener";
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    // Lets the destructor go on when the loop ended without being seen running, as after a failed
    // bind.
    ended_ = true;
  });
}

StatusPage::~StatusPage() {
  // A stop before the loop runs would be lost, and the join would wait for ever.
  while (!server_.is_running() && !ended_) std::this_thread::yield();
  server_.stop();
  thread_.join();
}

void StatusPage::answer(int code, std::string body, std::string type) {
  const std::lock_guard lock(mutex_);
  code_ = code;
  body_ = std::move(body);
  type_ = std::move(type);
}

std::string StatusPage::url(std::string_view query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_ + std::string(query);
}

}  // namespace corvanel::testing
