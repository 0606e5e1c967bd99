// A status page on 127.0.0.1 that answers every request with 200 and a fixed body, each after
// a delay (a sound server that is slow). One connection at a time, as one integration asks;
// plain sockets, so that the thread sanitizer sees all of it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>

namespace corvanel::testing {

// The constructor binds and listens before it starts the thread, so the port is known and early
// connections wait in the backlog. The thread then takes one connection at a time through the same
// steps: read the request head, wait, send the reply, close.
class SlowPage {
 public:
  SlowPage(std::string body, std::chrono::milliseconds delay)
      : body_(std::move(body)), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a free one; getsockname() writes the
    // choice back into a.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowPage() {
    stop_ = true;
    // Joined before the listener is closed, so serve() does not poll a closed descriptor. This can
    // take as long as the poll timeout or the reply under way, delay included.
    thread_.join();
    ::close(fd_);
  }
  SlowPage(const SlowPage&) = delete;
  SlowPage& operator=(const SlowPage&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to stop_ when no client comes.
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // The blank line ends the request head, which may arrive in several reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(delay_);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
      for (std::size_t sent = 0; sent < reply.size();) {
        // send() may take only part of the reply. MSG_NOSIGNAL makes a client that has left an
        // error here instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::string body_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvanel::testing
