// The whole payload end to end: collection passes a minute apart over a fixture host
// (tests/fixtures/host with tests/fixtures/golden laid over it), a fixed clock, canned command
// output, and status pages served on 127.0.0.1 for Nginx, Apache and Fpm, with Netstat set up
// too. The last pass's document (the earlier ones lay the counter baselines) is compared with
// tests/golden/payload.json after masking the few values that belong to the machine or the
// moment of the run (kMasked). The file fixes every key, its place and its value: a member moved,
// renamed or dropped, or an integration out of order, shows here.
//
// When a change to the payload is meant, rewrite the file and read its diff before committing:
//   CORVANEL_GOLDEN_UPDATE=1 ./build/tests/unit_tests --gtest_filter='GoldenPayload.*'
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/collection_pass.h"
#include "agent/snapshot.h"
#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/netstat/linux_netstat.h"
#include "stats/host_collectors.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path kFixtures(CORVANEL_FIXTURES);
const fs::path kGoldenFile = kFixtures.parent_path() / "golden" / "payload.json";

// JSON pointers of the values that are the test machine's own; "*" stands for every element.
const std::vector<std::string> kMasked{
    "/data/description/hostname",  // gethostname()
    "/data/ips",                   // the machine's interfaces
    "/version",                    // the build's version
};
// The log lines carry the wall clock at their start ("2027/01/02 22:44:49 ").
constexpr std::string_view kLogLines = "/logs";
constexpr std::size_t kStampLength = 20;

// Everything the two passes read, set up in one place: the host root, the clocks, the command
// hooks, the dev home with its integration files, and the status pages on loopback.
class GoldenHost {
 public:
  GoldenHost() {
    fs::copy(kFixtures / "host" / "proc", root_.path() / "proc", fs::copy_options::recursive);
    fs::copy(kFixtures / "host" / "etc", root_.path() / "etc", fs::copy_options::recursive);
    fs::copy(kFixtures / "golden" / "proc", root_.path() / "proc",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Descriptor links cannot be committed as fixture files: apache2 holds the :80 listener.
    fs::create_directories(root_.path() / "proc" / "600" / "fd");
    fs::create_symlink("socket:[31001]", root_.path() / "proc" / "600" / "fd" / "3");

    settings_.s().procRoot = root_.file("proc");
    CollectionContext& h = ctx_;
    h.paths.proc = root_.file("proc");
    h.paths.sys = root_.file("sys");
    h.paths.etc = root_.file("etc");
    h.monotonicNow = [this] { return steady_; };
    // The sampling window's second: the later readings appear while it waits.
    h.wait = [this](std::chrono::milliseconds d) {
      steady_ += d;
      copyOver("later/diskstats", "proc/diskstats");
      copyOver("later/dev", "proc/net/dev");
    };
    h.unixNowMs = [this] { return unixNow_.load() * 1000; };
    h.userName = [](std::uint32_t uid) {
      return uid == 0 ? std::string("root") : uid == 33 ? std::string("www-data") : std::string();
    };
    h.statMount = [](const std::string& mp) -> Result<DiskSpace> {
      if (mp == "/proc") return DiskSpace{};
      if (mp == "/srv") return fail("permission denied");
      return DiskSpace{1000, 600, 400, 40};
    };
    h.settledSystemctl = [] { return std::optional<std::string>(); };
    h.http = httpRequest;  // the loopback pages below

    h.findCommand = testing::commandsWhere(
        [](std::string_view name) { return name == "ps" || name == "grep"; });
    const std::string systemctl = testing::readFile(kFixtures / "host/commands/systemctl.txt");
    h.runCommand = [systemctl](std::string_view program, const std::vector<std::string>&,
                               const ExecOptions&) {
      if (program == "systemctl") return Result<std::string>(systemctl);
      return Result<std::string>(fail("exec: not started"));  // as for a program not installed
    };
    h.listInterfaces = [] {
      using F = PlatformInterface;
      return Result<std::vector<PlatformInterface>>(std::vector<PlatformInterface>{
          {"lo", 65536, F::kUp | F::kLoopback | F::kRunning},
          {"eth0", 1500, F::kUp | F::kBroadcast | F::kMulticast | F::kRunning},
          {"br-1a2b", 1500, F::kUp | F::kBroadcast | F::kMulticast}});
    };

    fs::create_directories(settings_.home().path() / "integrations");
    servePages();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    writeIntegration("nginx_integration.conf", "uri=" + base + "/nginx_status\n");
    writeIntegration("apache_integration.conf", "uri=" + base + "/server-status?auto\n");
    writeIntegration("fpm_integration.conf", "uri=" + base + "/status?json&full\n");
    writeIntegration("netstat_integration.conf", "enabled=true\n");
  }

  ~GoldenHost() {
    server_.stop();
    thread_.join();
    drainSendDataLog();
  }

  // One pass as the run loop makes it, its pages from golden/pages/<which>/ and the clock at `now`;
  // the encoded document.
  std::string pass(const std::string& which, std::int64_t now) {
    copyOver("host/proc/diskstats", "proc/diskstats", kFixtures);
    copyOver("host/proc/net/dev", "proc/net/dev", kFixtures);
    {
      const std::lock_guard lock(mu_);
      pages_ = which;
    }
    unixNow_ = now;
    auto encoded = encodeSnapshot(getData(ctx_));
    EXPECT_TRUE(encoded.has_value());
    return encoded.value_or("");
  }

 private:
  void copyOver(const std::string& from, const std::string& to,
                const fs::path& base = kFixtures / "host") {
    fs::copy_file(base / from, root_.path() / to, fs::copy_options::overwrite_existing);
  }
  void writeIntegration(const std::string& file, const std::string& text) {
    testing::writeFile(settings_.home().path() / "integrations" / file, text);
  }
  void servePages() {
    const auto page = [this](std::string file, std::string type) {
      return [this, file, type](const httplib::Request&, httplib::Response& res) {
        const std::lock_guard lock(mu_);
        // Else the server's stop waits out the client's kept-alive connection.
        res.set_header("Connection", "close");
        res.set_content(testing::readFile(kFixtures / "golden/pages" / pages_ / file), type);
      };
    };
    server_.Get("/nginx_status", page("nginx.txt", "text/plain"));
    server_.Get("/server-status", page("apache.txt", "text/plain"));
    server_.Get("/status", page("fpm.json", "application/json"));
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  testing::QuietRuntime quiet_;
  testing::ScopedSettings settings_;
  testing::ScopedEnv tz_{"TZ", std::string("UTC")};
  testing::TempDir root_;
  CollectionContext ctx_;
  std::chrono::steady_clock::time_point steady_{std::chrono::seconds(5000)};
  std::atomic<std::int64_t> unixNow_{0};
  std::mutex mu_;
  std::string pages_;  // which pass's pages the server gives
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

void maskAt(Json& node, std::string_view pointer, const std::function<void(Json&)>& mask) {
  if (pointer.empty()) return mask(node);
  pointer.remove_prefix(1);
  const std::string key(pointer.substr(0, pointer.find('/')));
  const std::string_view rest = pointer.substr(key.size());
  if (key == "*" && node.is_array()) {
    for (Json& element : node) maskAt(element, rest, mask);
  } else if (node.is_object() && node.contains(key)) {
    maskAt(node[key], rest, mask);
  }
}

Json masked(const std::string& encoded) {
  Json doc = Json::parse(encoded);
  for (const std::string& pointer : kMasked) {
    maskAt(doc, pointer, [](Json& v) { v = "<masked>"; });
  }
  maskAt(doc, std::string(kLogLines) + "/*", [](Json& v) {
    if (v.is_string() && v.get<std::string>().size() >= kStampLength) {
      v = "<time> " + v.get<std::string>().substr(kStampLength);
    }
  });
  return doc;
}

// The first place where the two documents part, as a JSON pointer with both values ("" when
// they are equal). Key order counts.
std::string firstDifference(const Json& want, const Json& got, const std::string& at = "") {
  const auto both = [&](std::string_view what) {
    return (at.empty() ? "/" : at) + ": " + std::string(what) +
           "\n  expected: " + want.dump().substr(0, 200) +
           "\n  actual:   " + got.dump().substr(0, 200);
  };
  if (want.type() != got.type()) return both("type differs");
  if (want.is_object()) {
    auto w = want.begin();
    auto g = got.begin();
    for (; w != want.end() && g != got.end(); ++w, ++g) {
      if (w.key() != g.key()) {
        return both("key \"" + g.key() + "\" where \"" + w.key() + "\" was expected");
      }
      if (auto d = firstDifference(*w, *g, at + "/" + w.key()); !d.empty()) return d;
    }
    if (w != want.end()) return both("key \"" + w.key() + "\" missing");
    if (g != got.end()) return both("key \"" + g.key() + "\" not expected");
    return "";
  }
  if (want.is_array()) {
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
      if (auto d = firstDifference(want[i], got[i], at + "/" + std::to_string(i)); !d.empty()) {
        return d;
      }
    }
    if (want.size() != got.size()) return both("array length differs");
    return "";
  }
  return want == got ? "" : both("value differs");
}

// The first differing line of the two texts, numbered from 1.
std::string firstDifferingLine(const std::string& want, const std::string& got) {
  std::istringstream w(want), g(got);
  std::string wl, gl;
  for (int n = 1;; ++n) {
    const bool more = static_cast<bool>(std::getline(w, wl));
    const bool moreGot = static_cast<bool>(std::getline(g, gl));
    if (!more && !moreGot) return "";
    if (!more || !moreGot || wl != gl) {
      return "line " + std::to_string(n) + "\n  expected: " + (more ? wl : "<end>") +
             "\n  actual:   " + (moreGot ? gl : "<end>");
    }
  }
}

TEST(GoldenPayload, ThirdPassMatchesTheCommittedDocument) {
  std::string last;
  {
    GoldenHost host;
    // A rate needs a baseline, and Nginx's first pass only writes its storage file's initial
    // values: its baseline comes with the second.
    (void)host.pass("earlier", 1'800'000'000);
    (void)host.pass("earlier", 1'800'000'060);
    // What the earlier passes logged went with their posts.
    clearCorvanelLogs();
    last = host.pass("last", 1'800'000'120);
  }
  const std::string got = masked(last).dump(2) + "\n";
  if (const char* update = std::getenv("CORVANEL_GOLDEN_UPDATE"); update && *update == '1') {
    fs::create_directories(kGoldenFile.parent_path());
    testing::writeFile(kGoldenFile, got);
    GTEST_SKIP() << "rewrote " << kGoldenFile;
  }
  ASSERT_TRUE(fs::exists(kGoldenFile))
      << kGoldenFile << " is missing: run with CORVANEL_GOLDEN_UPDATE=1 to write it";
  const std::string want = testing::readFile(kGoldenFile);
  if (got == want) return;
  const Json wantDoc = Json::parse(want, nullptr, false);
  ASSERT_FALSE(wantDoc.is_discarded()) << kGoldenFile << " is not JSON";
  ADD_FAILURE() << "the payload differs from " << kGoldenFile << " at "
                << firstDifference(wantDoc, masked(last)) << "\nfirst differing "
                << firstDifferingLine(want, got)
                << "\n(if the change is meant, rerun with CORVANEL_GOLDEN_UPDATE=1 and commit "
                   "the file)";
}

}  // namespace
}  // namespace corvanel
