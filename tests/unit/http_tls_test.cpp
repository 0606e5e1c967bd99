// httpRequest over TLS against a local HTTPS server with a CA of its own, posting the way the run
// loop does: every task run on a thread of its own.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "support/local_https.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using testing::LocalCa;
using testing::LocalHttps;

// Counts the times a file is opened, from inotify events read after each step (identical events
// left unread would be merged into one).
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      ADD_FAILURE() << "cannot watch " << path;
    }
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  int drain() {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if ((ev->mask & IN_OPEN) != 0) ++opens_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return opens_;
  }

 private:
  int fd_ = -1;
  int opens_ = 0;
};

HttpResponse postFromFreshThread(const std::string& url, const std::string& body,
                                 const HttpOptions& opts) {
  HttpResponse r;
  std::thread([&] { r = httpRequest(url, body, "POST", {{"Uid", "u1"}}, opts); }).join();
  return r;
}

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new LocalCa();
    server_ = new LocalHttps(*ca_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  static HttpOptions trusting(const LocalCa& ca) {
    HttpOptions opts;
    opts.caFile = ca.caFile;
    return opts;
  }
  static LocalCa* ca_;
  static LocalHttps* server_;
};
LocalCa* HttpsTest::ca_ = nullptr;
LocalHttps* HttpsTest::server_ = nullptr;

TEST_F(HttpsTest, TrustStoreReadOnceAndConnectionKeptAcrossPostsFromFreshThreads) {
  // A CA file of its own, so no earlier request has parsed it yet.
  const LocalCa ca;
  const LocalHttps server(ca);
  OpenCounter opens(ca.caFile);
  for (int i = 0; i < 6; ++i) {
    const std::string body = "{\"post\":" + std::to_string(i) + "}";
    const HttpResponse r = postFromFreshThread(server.url("/statistics/add"), body, trusting(ca));
    ASSERT_EQ(r.status, "200 OK") << r.body;
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(opens.drain(), 1) << "after post " << i;
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpsTest, KeptTrustStoreIsOnlyUsedForItsOwnCaFile) {
  const std::string url = server_->url("/x");
  ASSERT_EQ(postFromFreshThread(url, "a", trusting(*ca_)).status, "200 OK");
  // The system bundle does not hold the test CA: the handle that just trusted it must not.
  const HttpResponse untrusted = postFromFreshThread(url, "b", {});
  EXPECT_EQ(untrusted.status, "error");
  EXPECT_FALSE(untrusted.headers);
  const LocalCa other;
  EXPECT_EQ(postFromFreshThread(url, "c", trusting(other)).status, "error");
  EXPECT_EQ(postFromFreshThread(url, "d", trusting(*ca_)).status, "200 OK");
}

TEST_F(HttpsTest, ConcurrentPostsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 6;  // more than the pool keeps idle
  constexpr int kPosts = 8;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        const HttpResponse r = httpRequest(server_->url("/p"), body, "POST", {}, trusting(*ca_));
        if (r.status != "200 OK" || r.body != body) {
          failures[t].push_back(body + " -> " + r.status + " " + r.body);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

}  // namespace
}  // namespace corvanel
