// CPU of one post over HTTPS made the way the run loop makes them: each from a thread of its own.
// The server runs in a child process so that the CPU column is the client's alone, and its CA
// file holds the system bundle as well, so that parsing it costs what parsing the real one does.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/http.h"
#include "support/local_https.h"

namespace corvanel {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct ChildServer {
  testing::LocalCa ca{std::filesystem::exists(kSystemBundle) ? testing::readFile(kSystemBundle)
                                                             : std::string()};
  int port = 0;

  ChildServer() {
    int portPipe[2], lifePipe[2];
    if (::pipe(portPipe) != 0 || ::pipe(lifePipe) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      // Serves until the benchmark process is gone (its end of lifePipe closes).
      ::close(portPipe[0]);
      ::close(lifePipe[1]);
      testing::LocalHttps server(ca);
      const int p = server.port();
      (void)!::write(portPipe[1], &p, sizeof p);
      char c;
      while (::read(lifePipe[0], &c, 1) != 0) {
      }
      ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(lifePipe[0]);
    if (::read(portPipe[0], &port, sizeof port) != sizeof port) {
      throw std::runtime_error("the HTTPS server did not start");
    }
    ::close(portPipe[0]);
  }
};

ChildServer& childServer() {
  static ChildServer server;
  return server;
}

void BM_HttpsPostFromFreshThread(benchmark::State& state) {
  ChildServer& server = childServer();
  HttpOptions opts;
  opts.caFile = server.ca.caFile;
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) +
                          "/corvanel-api/v2/server/x/statistics/add";
  const std::string body(2000, 'x');
  const HeaderMap headers{{"Content-Type", "application/json"}, {"Uid", "x"}};
  for (auto _ : state) {
    HttpResponse r;
    std::thread([&] { r = httpRequest(url, body, "POST", headers, opts); }).join();
    if (r.status != "200 OK" || r.body != body) {
      state.SkipWithError(("post failed: " + r.status + " " + r.body.substr(0, 200)).c_str());
      break;
    }
  }
}
BENCHMARK(BM_HttpsPostFromFreshThread)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanel
