// httpRequest against scripted raw HTTP answers from a socket server on 127.0.0.1, so status
// lines, redirects and misbehaving servers can be produced byte for byte.
#include "base/http.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http_internal.h"
#include "base/proxy.h"
#include "base/url.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct RawRequest {
  std::string head;  // request line and headers, as received
  std::string body;
  std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
  bool hasHeaderLine(std::string_view line) const {
    return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
  }
  bool mentions(std::string_view text) const { return head.find(text) != std::string::npos; }
};

// Answers each connection on 127.0.0.1:<ephemeral> with the bytes the responder returns, then
// closes it. A responder returning nullopt keeps the connection open without answering.
class RawServer {
 public:
  using Responder = std::function<std::optional<std::string>(const RawRequest&)>;

  explicit RawServer(Responder responder) : responder_(std::move(responder)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits until fd is readable or the server stops; false when stopping.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  std::optional<RawRequest> readRequest(int fd) {
    std::string data;
    char buf[65536];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    while (true) {
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          std::string lower = data.substr(0, headEnd);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (const auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
            wanted = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
          }
        }
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
      if (!waitReadable(fd)) return std::nullopt;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return RawRequest{data.substr(0, headEnd + 2), data.substr(headEnd + 4, wanted)};
  }

  void serve() {
    while (waitReadable(listenFd_)) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const auto request = readRequest(fd);
      if (!request) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      const auto answer = responder_(*request);
      if (!answer) {
        held_.push_back(fd);
        continue;
      }
      std::string_view out = *answer;
      while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  Responder responder_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
};

std::string answer(std::string_view statusLine, std::string_view body = "",
                   std::string_view extraHeaders = "") {
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}
using testing::ScopedEnv;

// Every proxy variable cleared for the test's duration, so the machine's settings do not leak in.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr},
      d{"https_proxy", nullptr}, e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr},
      g{"ALL_PROXY", nullptr}, h{"all_proxy", nullptr};
};

TEST(HttpStatusText, StatusLineAsReceivedAndReasonForHttp2) {
  struct Case {
    std::string_view line, want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", "200 OK"},
      {"HTTP/1.1 200 Ok\r\n", "200 Ok"},
      {"HTTP/1.1 200\r\n", "200"},
      {"HTTP/1.0 404 Not Found\r\n", "404 Not Found"},
      {"HTTP/1.1 599 Custom Reason Here\r\n", "599 Custom Reason Here"},
      {"HTTP/2 200 \r\n", "200 OK"},
      {"HTTP/2 404\r\n", "404 Not Found"},
      {"HTTP/2 599 \r\n", "599"},
      {"HTTP/3 503 \r\n", "503 Service Unavailable"},
      // Out-of-range codes are no status; an unreadable one is passed on as it came.
      {"HTTP/2 99999999999999999999\r\n", ""},
      {"HTTP/3 1000 \r\n", ""},
      {"HTTP/2 zzzzzzzzzzzzzzzzzzzzzzzz\r\n", "zzzzzzzzzzzzzzzzzzzzzzzz"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusTextFromLine(c.line), c.want) << c.line;
}

TEST(HttpStatusText, ServerStatusLinesComeBackUnchanged) {
  NoProxyEnv env;
  for (const std::string_view line : {"HTTP/1.1 200 OK", "HTTP/1.1 200 Ok", "HTTP/1.1 200"}) {
    RawServer server([&](const RawRequest&) { return answer(line, "hi"); });
    const HttpResponse r = httpRequest(server.url("/"), "", "GET", {});
    EXPECT_EQ(r.status, std::string(line.substr(9))) << line;
    EXPECT_EQ(r.body, "hi");
  }
}

TEST(HttpCanonicalHeaderName, UpperAfterDashLowerElsewhere) {
  struct Case {
    std::string_view in, want;
  } cases[] = {{"uid", "Uid"},
               {"Cache-control", "Cache-Control"},
               {"content-TYPE", "Content-Type"},
               {"X-API-KEY", "X-Api-Key"},
               {"a--b", "A--B"},
               {"x-1abc", "X-1abc"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderName(c.in), c.want) << c.in;
}

TEST(HttpRequest, SendsCanonicalHeadersAndPostBodyAndJoinsRepeatedResponseHeaders) {
  NoProxyEnv env;
  RawServer server([](const RawRequest&) {
    return answer("HTTP/1.1 201 Created", "{}",
                  "x-thing: a\r\nX-Thing: b\r\ncontent-type:  application/json \r\n");
  });
  const HttpResponse r = httpRequest(
      server.url("/server/add"), R"({"k":1})", "POST",
      {{"uid", "u1"}, {"Cache-control", "no-cache"}, {"content-TYPE", "application/json"}});
  EXPECT_EQ(r.status, "201 Created");
  ASSERT_TRUE(r.headers);
  EXPECT_EQ(r.headers->at("X-Thing"), "a, b");
  EXPECT_EQ(r.headers->at("Content-Type"), "application/json");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine(), "POST /server/add HTTP/1.1");
  EXPECT_TRUE(reqs[0].hasHeaderLine("Uid: u1")) << reqs[0].head;
  EXPECT_TRUE(reqs[0].hasHeaderLine("Cache-Control: no-cache")) << reqs[0].head;
  EXPECT_TRUE(reqs[0].hasHeaderLine("Content-Type: application/json")) << reqs[0].head;
  EXPECT_FALSE(reqs[0].mentions("Expect:")) << reqs[0].head;
  EXPECT_EQ(reqs[0].body, R"({"k":1})");
}

TEST(HttpRequest, EmptyGetSendsNoBodyAndPostWithoutContentTypeGetsNoFormType) {
  NoProxyEnv env;
  RawServer server([](const RawRequest&) { return answer("HTTP/1.1 200 OK"); });
  EXPECT_EQ(httpRequest(server.url("/a"), "", "GET", {}).status, "200 OK");
  EXPECT_EQ(httpRequest(server.url("/b"), "", "POST", {}).status, "200 OK");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].requestLine(), "GET /a HTTP/1.1");
  EXPECT_FALSE(reqs[0].mentions("Content-Length")) << reqs[0].head;
  EXPECT_EQ(reqs[1].requestLine(), "POST /b HTTP/1.1");
  EXPECT_TRUE(reqs[1].hasHeaderLine("Content-Length: 0")) << reqs[1].head;
  EXPECT_FALSE(reqs[1].mentions("x-www-form-urlencoded")) << reqs[1].head;
}

TEST(HttpRequest, BasicAuthIsSentButNeverInFailureText) {
  NoProxyEnv env;
  RawServer server([](const RawRequest&) { return answer("HTTP/1.1 200 OK"); });
  HttpOptions opts;
  opts.basicAuth = BasicAuth{"guest", "s3cret"};
  EXPECT_EQ(httpRequest(server.url("/api"), "", "GET", {}, opts).status, "200 OK");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].hasHeaderLine("Authorization: Basic Z3Vlc3Q6czNjcmV0"));

  // Userinfo in the URL and header values stay out of failure texts.
  const HttpResponse r = httpRequest("http://admin:hunter2@127.0.0.1:9/x", "", "GET",
                                     {{"Password", "topsecret"}}, opts);
  EXPECT_EQ(r.status, "error");
  EXPECT_THAT(r.body, StartsWith("Get \"http://admin:***@127.0.0.1:9/x\": "));
  EXPECT_THAT(r.body, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.body, Not(HasSubstr("topsecret")));
  EXPECT_THAT(r.body, Not(HasSubstr("s3cret")));

  const HttpResponse bad =
      httpRequest(server.url("/"), "", "GET", {{"Password", "top\r\nX-Injected: secret"}});
  EXPECT_EQ(bad.status, "error");
  EXPECT_THAT(bad.body, HasSubstr("invalid header field value for \"Password\""));
  EXPECT_THAT(bad.body, Not(HasSubstr("secret")));
}

TEST(HttpRedirect, CredentialsFollowOnlyWithinTheSameOrigin) {
  NoProxyEnv env;
  RawServer other([](const RawRequest&) { return answer("HTTP/1.1 200 OK", "elsewhere"); });
  RawServer first([&](const RawRequest& req) {
    if (req.requestLine().starts_with("POST /start ")) {
      return answer("HTTP/1.1 307 Temporary Redirect", "", "Location: /same\r\n");
    }
    return answer("HTTP/1.1 308 Permanent Redirect", "",
                  "Location: " + other.url("/final") + "\r\n");
  });
  const HeaderMap creds = {{"Uid", "u1"},
                           {"Password", "p1"},
                           {"Authorization", "Bearer k1"},
                           {"Accept", "application/json"}};
  const HttpResponse r = httpRequest(first.url("/start"), "payload", "POST", creds);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "elsewhere");

  const auto same = first.requests();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].requestLine(), "POST /same HTTP/1.1");  // 307 keeps method and body
  EXPECT_EQ(same[1].body, "payload");
  for (const auto& req : same) {
    EXPECT_TRUE(req.hasHeaderLine("Uid: u1"));
    EXPECT_TRUE(req.hasHeaderLine("Password: p1"));
    EXPECT_TRUE(req.hasHeaderLine("Authorization: Bearer k1"));
  }
  const auto cross = other.requests();
  ASSERT_EQ(cross.size(), 1u);
  EXPECT_EQ(cross[0].requestLine(), "POST /final HTTP/1.1");  // 308 keeps method and body
  EXPECT_EQ(cross[0].body, "payload");
  EXPECT_FALSE(cross[0].mentions("Uid:")) << cross[0].head;
  EXPECT_FALSE(cross[0].mentions("Password:")) << cross[0].head;
  EXPECT_FALSE(cross[0].mentions("Authorization:")) << cross[0].head;
  EXPECT_TRUE(cross[0].hasHeaderLine("Accept: application/json"));
}

TEST(HttpRedirect, UrlAndBasicCredentialsDroppedOnOriginChange) {
  NoProxyEnv env;
  RawServer other([](const RawRequest&) { return answer("HTTP/1.1 200 OK"); });
  RawServer first([&](const RawRequest&) {
    return answer("HTTP/1.1 302 Found", "", "Location: " + other.url("/x") + "\r\n");
  });
  HttpOptions opts;
  opts.basicAuth = BasicAuth{"guest", "s3cret"};
  const std::string url = "http://admin:pw@127.0.0.1:" + std::to_string(first.port()) + "/status";
  EXPECT_EQ(httpRequest(url, "", "GET", {}, opts).status, "200 OK");
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_TRUE(first.requests()[0].mentions("Authorization: Basic"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].mentions("Authorization")) << other.requests()[0].head;
}

TEST(HttpRedirect, SeeOtherAndFoundTurnPostIntoBodylessGet) {
  NoProxyEnv env;
  for (const std::string_view status :
       {"HTTP/1.1 301 Moved Permanently", "HTTP/1.1 302 Found", "HTTP/1.1 303 See Other"}) {
    RawServer server([&](const RawRequest& req) {
      if (req.requestLine().starts_with("POST ")) {
        return answer(status, "", "Location: /next\r\n");
      }
      return answer("HTTP/1.1 200 OK", "done");
    });
    EXPECT_EQ(httpRequest(server.url("/p"), "body", "POST", {}).body, "done") << status;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].requestLine(), "GET /next HTTP/1.1") << status;
    EXPECT_FALSE(reqs[1].mentions("Content-Length")) << reqs[1].head;
  }
}

TEST(HttpRedirect, TenAreFollowedTheEleventhFails) {
  NoProxyEnv env;
  // /r/N redirects to /r/N+1 until N reaches the limit, then answers.
  const auto chain = [](int limit) {
    return [limit](const RawRequest& req) {
      const std::string line = req.requestLine();
      const int n = std::atoi(line.c_str() + line.find("/r/") + 3);
      if (n >= limit) return answer("HTTP/1.1 200 OK", "end");
      return answer("HTTP/1.1 302 Found", "", "Location: /r/" + std::to_string(n + 1) + "\r\n");
    };
  };
  RawServer ten(chain(10));
  EXPECT_EQ(httpRequest(ten.url("/r/0"), "", "GET", {}).body, "end");
  EXPECT_EQ(ten.requests().size(), 11u);

  RawServer eleven(chain(11));
  const HttpResponse r = httpRequest(eleven.url("/r/0"), "", "GET", {});
  EXPECT_EQ(r.status, "error");
  EXPECT_FALSE(r.headers);
  EXPECT_EQ(r.body, "Get \"" + eleven.url("/r/11") + "\": stopped after 10 redirects");
}

TEST(HttpRedirect, NonHttpTargetFails) {
  NoProxyEnv env;
  RawServer server([](const RawRequest&) {
    return answer("HTTP/1.1 302 Found", "", "Location: file:///etc/hostname\r\n");
  });
  const HttpResponse r = httpRequest(server.url("/"), "", "GET", {});
  EXPECT_EQ(r.status, "error");
  EXPECT_THAT(r.body, HasSubstr("unsupported protocol scheme \"file\""));
}

TEST(HttpRequest, BodyOverTheCapFails) {
  NoProxyEnv env;
  const std::string big(kMaxResponseBody + 1, 'x');
  // Announced by Content-Length, and streamed without one until the connection closes.
  RawServer announced([&](const RawRequest&) { return answer("HTTP/1.1 200 OK", big); });
  RawServer streamed([&](const RawRequest&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
  });
  for (const RawServer* server : {&announced, &streamed}) {
    const HttpResponse r = httpRequest(server->url("/big"), "", "GET", {});
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.headers);
    EXPECT_THAT(r.body, HasSubstr("body exceeds 16 MiB"));
  }
  RawServer exact([&](const RawRequest&) {
    return answer("HTTP/1.1 200 OK", std::string_view(big).substr(1));
  });
  EXPECT_EQ(httpRequest(exact.url("/"), "", "GET", {}).body.size(), kMaxResponseBody);
}

TEST(HttpRequest, SilentServerTimesOut) {
  NoProxyEnv env;
  EXPECT_EQ(HttpOptions{}.timeout, std::chrono::seconds(10));
  RawServer silent([](const RawRequest&) { return std::nullopt; });
  HttpOptions opts;
  opts.timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = httpRequest(silent.url("/"), "", "GET", {}, opts);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, "error");
  EXPECT_FALSE(r.headers);
  EXPECT_THAT(r.body, StartsWith("Get \"" + silent.url("/") + "\": "));
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// Handles are reused from request to request: nothing of one may reach the next.
TEST(HttpRequest, NothingOfARequestCarriesOverToTheNext) {
  NoProxyEnv env;
  RawServer server([](const RawRequest&) { return answer("HTTP/1.1 200 OK", "body"); });
  HttpOptions auth;
  auth.basicAuth = BasicAuth{"guest", "s3cret"};
  EXPECT_EQ(httpRequest(server.url("/1"), "payload", "PUT", {{"X-Custom", "one"}}, auth).status,
            "200 OK");
  EXPECT_EQ(httpRequest(server.url("/2"), "", "HEAD", {}).status, "200 OK");
  EXPECT_EQ(httpRequest(server.url("/3"), "", "GET", {}).body, "body");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].requestLine(), "HEAD /2 HTTP/1.1");
  EXPECT_EQ(reqs[2].requestLine(), "GET /3 HTTP/1.1");
  for (const auto& req : {reqs[1], reqs[2]}) {
    EXPECT_FALSE(req.mentions("Authorization")) << req.head;
    EXPECT_FALSE(req.mentions("X-Custom")) << req.head;
    EXPECT_FALSE(req.mentions("Content-Length")) << req.head;
    EXPECT_TRUE(req.body.empty());
  }
}

std::set<int> socketFds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

TEST(HttpRequest, KeptConnectionIsNotInheritedByChildren) {
  NoProxyEnv env;
  RawServer server([](const RawRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::set<int> before = socketFds();
  ASSERT_EQ(httpRequest(server.url("/"), "", "GET", {}).body, "ok");
  int kept = 0;
  for (const int fd : socketFds()) {
    if (before.contains(fd)) continue;
    // The kept TCP connection; libcurl's own wake-up socket pair of a new handle is not ours to
    // flag (the command runner closes every descriptor above standard error in its children).
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain == AF_UNIX) {
      continue;
    }
    ++kept;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  EXPECT_GE(kept, 1);
}

TEST(HttpRequest, HangingRequestHoldsUpNoOther) {
  NoProxyEnv env;
  RawServer silent([](const RawRequest&) { return std::nullopt; });
  RawServer ready([](const RawRequest&) { return answer("HTTP/1.1 200 OK", "ok"); });
  std::atomic<bool> hungDone{false};
  std::thread hung([&] {
    HttpOptions opts;
    opts.timeout = std::chrono::seconds(3);
    EXPECT_EQ(httpRequest(silent.url("/hang"), "", "GET", {}, opts).status, "error");
    hungDone = true;
  });
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (silent.requests().empty() && std::chrono::steady_clock::now() < waitUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(httpRequest(ready.url("/"), "", "GET", {}).body, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(hungDone.load());
  hung.join();
}

TEST(HttpRequest, NothingListeningFailsQuickly) {
  NoProxyEnv env;
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse r = httpRequest("http://127.0.0.1:9/x", "", "GET", {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.status, "error");
  EXPECT_FALSE(r.headers);
  EXPECT_THAT(r.body, StartsWith("Get \"http://127.0.0.1:9/x\": "));
  EXPECT_GT(r.body.size(), std::string("Get \"http://127.0.0.1:9/x\": ").size());
}

TEST(HttpRequest, OnlyHttpAndHttpsUrls) {
  NoProxyEnv env;
  struct Case {
    std::string_view url, want;
  } cases[] = {
      {"127.0.0.1/status",
       "Get \"127.0.0.1/status\": no scheme: the URL must start with http:// or https://"},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/", "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"", "Get \"\": no URL"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = httpRequest(c.url, "", "GET", {});
    EXPECT_EQ(r.status, "error") << c.url;
    EXPECT_FALSE(r.headers);
    EXPECT_EQ(r.body, c.want);
  }
  // Scheme letter case does not matter.
  RawServer server([](const RawRequest&) { return answer("HTTP/1.1 200 OK"); });
  EXPECT_EQ(
      httpRequest("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/", "", "GET", {}).status,
      "200 OK");
  EXPECT_EQ(httpRequest(server.url("/"), "", "BAD METHOD", {}).status, "error");
}

// What libcurl reports, in the words a failure text gives; the refusals and time-outs are also
// seen for real above and in the integrations' tests, a name that does not resolve only here (no
// test may ask a name server).
TEST(HttpFailureText, SaysWhichFailureItWas) {
  using http_internal::TransferFailure;
  struct Case {
    TransferFailure failure;
    std::string want;
  } cases[] = {
      {{CURLE_COULDNT_CONNECT, ECONNREFUSED, false, "Couldn't connect", "127.0.0.1:9", false},
       "connection to 127.0.0.1:9 refused"},
      {{CURLE_COULDNT_CONNECT, ECONNREFUSED, false, "Couldn't connect", "10.0.0.1:3128", true},
       "connection to proxy 10.0.0.1:3128 refused"},
      {{CURLE_COULDNT_CONNECT, EHOSTUNREACH, false, "Couldn't connect", "10.0.0.1:80", false},
       "could not connect to 10.0.0.1:80: no route to host"},
      {{CURLE_COULDNT_CONNECT, 0, false, "Failed to connect", "10.0.0.1:80", false},
       "Failed to connect"},
      {{CURLE_OPERATION_TIMEDOUT, 0, false, "Connection timed out", "10.0.0.1:80", false},
       "timed out after 10 s connecting to 10.0.0.1:80"},
      {{CURLE_OPERATION_TIMEDOUT, 0, true, "Operation timed out", "[::1]:8080", false},
       "timed out after 10 s waiting for the answer from [::1]:8080"},
      {{CURLE_COULDNT_RESOLVE_HOST, 0, false, "Could not resolve host", "web1:80", false},
       "name not resolved: web1"},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, true, "SSL certificate problem", "web1:443", false},
       "SSL certificate problem"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http_internal::transferFailureText(c.failure, std::chrono::seconds(10)), c.want);
  }
  EXPECT_EQ(http_internal::timedOutText(std::chrono::milliseconds(500)), "timed out after 500 ms");
}

// The cause beside an integration's line: the reason without the URL, or what the page said.
TEST(HttpFailureCause, ReasonOrPageExcerpt) {
  EXPECT_EQ(
      httpFailureCause({"error", std::nullopt,
                        "Get \"http://u:***@127.0.0.1:9/x\": connection to 127.0.0.1:9 refused"}),
      "connection to 127.0.0.1:9 refused");
  EXPECT_EQ(httpFailureReason("error fetching nodes: Get \"http://h/_membership\": timed out after "
                              "10 s connecting to h:80"),
            "timed out after 10 s connecting to h:80");
  EXPECT_EQ(httpFailureReason("no opening"), "no opening");
  EXPECT_EQ(httpFailureCause({"404 Not Found", HeaderMap{}, "<h1>\r\n\tNot   here</h1>\n"}),
            "the page says \"<h1> Not here</h1>\"");
  EXPECT_EQ(httpFailureCause({"204 No Content", HeaderMap{}, ""}), "an empty body");
  // Long bodies are cut before a character and their size given; passwords never shown.
  const std::string body =
      R"({"password":"hunter2","detail":")" + std::string(100, 'x') + "\u00e9\"}";
  const std::string cause = httpFailureCause({"500 Internal Server Error", HeaderMap{}, body});
  EXPECT_THAT(cause, Not(HasSubstr("hunter2")));
  EXPECT_THAT(cause, HasSubstr("\u2026 (" + std::to_string(body.size()) + " bytes)\""));
  EXPECT_EQ(httpBodySummary({"200 OK", HeaderMap{}, "x"}), "1 byte without a content type");
}

TEST(HttpProxy, LoopbackIsNeverProxied) {
  NoProxyEnv env;
  ScopedEnv lower("http_proxy", "http://127.0.0.1:9");
  ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:9");
  RawServer server([](const RawRequest&) { return answer("HTTP/1.1 200 OK", "direct"); });
  const HttpResponse r = httpRequest(server.url("/status"), "", "GET", {});
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "direct");
  EXPECT_EQ(proxyForUrl("http", "localhost", 80), "");
  EXPECT_EQ(proxyForUrl("http", "[::1]", 80), "");
  EXPECT_EQ(proxyForUrl("http", "127.5.6.7", 80), "");
}

TEST(HttpProxy, UpperCaseHttpProxyIsUsed) {
  NoProxyEnv env;
  // The "proxy" is a loopback server: the target name is never resolved by the client.
  RawServer proxy([](const RawRequest&) { return answer("HTTP/1.1 200 OK", "via proxy"); });
  ScopedEnv upper("HTTP_PROXY", proxy.url("").c_str());
  const HttpResponse r = httpRequest("http://status.example.invalid/page", "", "GET", {});
  EXPECT_EQ(r.body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].requestLine(), "GET http://status.example.invalid/page HTTP/1.1");
}

TEST(HttpProxy, ChoiceFollowsSchemeVariablesAndNoProxy) {
  NoProxyEnv env;
  ScopedEnv httpUpper("HTTP_PROXY", "http://upper:1");
  ScopedEnv httpLower("http_proxy", "http://lower:1");
  ScopedEnv httpsLower("https_proxy", "http://secure:1");
  ScopedEnv noProxy("no_proxy",
                    "skip.example, .corp.example, 10.0.0.0/8, 192.0.2.1, only.port:8080");
  struct Case {
    std::string_view scheme, host;
    int port;
    std::string_view want;
  } cases[] = {
      {"http", "a.example", 80, "http://upper:1"},  // upper case first
      {"https", "a.example", 443, "http://secure:1"},
      {"http", "skip.example", 80, ""},
      {"http", "www.skip.example", 80, ""},
      {"http", "noskip.example", 80, "http://upper:1"},
      {"http", "x.corp.example", 80, ""},
      {"http", "10.1.2.3", 80, ""},
      {"http", "11.1.2.3", 80, "http://upper:1"},
      {"http", "192.0.2.1", 80, ""},
      {"http", "only.port", 8080, ""},
      {"http", "only.port", 80, "http://upper:1"},
      {"ftp", "a.example", 21, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyForUrl(c.scheme, c.host, c.port), c.want) << c.scheme << "://" << c.host;
  }
  ScopedEnv all("NO_PROXY", "*");
  EXPECT_EQ(proxyForUrl("http", "a.example", 80), "");
}

TEST(HttpUrl, EscapePathSegmentKeepsUnreservedAtAndColon) {
  EXPECT_EQ(escapePathSegment("couchdb@127.0.0.1"), "couchdb@127.0.0.1");
  EXPECT_EQ(escapePathSegment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(escapePathSegment("AZaz09-._~:"), "AZaz09-._~:");
  // Dot segments would be removed by the client's path clean-up and name another endpoint.
  EXPECT_EQ(escapePathSegment("."), "%2E");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(escapePathSegment("..."), "...");
  EXPECT_EQ(escapePathSegment("\xFF+"), "%FF%2B");
  EXPECT_EQ(escapePathSegment(""), "");
}

}  // namespace
}  // namespace corvanel
