// corvanel-local-receiver: runs the fake monitoring service on 127.0.0.1 so an agent started with
// corvanel_app_env=localRemote can register, look up its node and post statistics to this
// machine. Prints one line per request; never prints credentials.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fake_service/fake_service.h"

namespace {

using corvanel::fake::Endpoint;
using corvanel::fake::FakeService;
using corvanel::fake::RecordedRequest;

constexpr std::string_view kUsage =
    "Usage: corvanel-local-receiver [--port N] [--save DIR]\n"
    "\n"
    "Runs a stand-in for the monitoring service on 127.0.0.1 (loopback only) and prints one\n"
    "line per request. Every request is answered as a healthy service would: API keys are\n"
    "accepted, registrations get a fresh uid, node look-ups point at this receiver, statistics\n"
    "are acknowledged without an update request.\n"
    "\n"
    "Options:\n"
    "  --port N   port to listen on (default 8000, the port of the localRemote core;\n"
    "             0 picks a free one)\n"
    "  --save DIR write each statistics body to DIR/<n>.json (n = 1, 2, ...)\n"
    "  --help     show this text\n"
    "\n"
    "Signals: SIGUSR1 makes later statistics answers ask the agent to update itself\n"
    "(\"update\": true); SIGUSR2 goes back to answers without that request.\n"
    "\n"
    "Start the agent with corvanel_app_env=localRemote (and, for another port,\n"
    "CORVANEL_DEV_CORE_HOST=127.0.0.1:N). Stop the receiver with Ctrl-C.\n";

// One-line summary of a statistics body: its size and the lengths of the lists worth watching,
// as far as the body is JSON that has them.
std::string statisticsSummary(const std::string& body) {
  std::string out = std::to_string(body.size()) + " bytes";
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return out + (body.empty() ? "" : ", not JSON");
  auto count = [&out](const nlohmann::json& parent, const char* key, const char* label) {
    if (!parent.is_object()) return;
    // A list the agent had nothing for is sent as null: count it as none.
    auto it = parent.find(key);
    if (it != parent.end() && (it->is_array() || it->is_null()))
      out += ", " + std::to_string(it->is_array() ? it->size() : 0) + " " + label;
  };
  if (auto v = doc.find("version"); v != doc.end() && v->is_string())
    out += ", agent " + v->get<std::string>();
  if (auto data = doc.find("data"); data != doc.end()) {
    count(*data, "all_processes", "processes");
    count(*data, "services", "services");
    count(*data, "log", "collection failures");
  }
  count(doc, "logs", "console lines");
  return out;
}

std::string timeNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// --save: where statistics bodies go, numbered in order of arrival.
std::string gSaveDir;

void saveStatistics(const RecordedRequest& r) {
  static std::mutex saveMutex;
  static unsigned saved = 0;
  std::lock_guard lock(saveMutex);
  const std::string path = gSaveDir + "/" + std::to_string(++saved) + ".json";
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(r.body.data(), 1, r.body.size(), f);
    std::fclose(f);
  }
}

void printRequest(const RecordedRequest& r) {
  if (r.endpoint == Endpoint::Statistics && !gSaveDir.empty()) saveStatistics(r);
  // The path holds the uid, which is not secret; headers (Password) and answer bodies
  // (a registration hands out a password) are never printed.
  std::string line = timeNow() + " " + r.method + " " + r.path + " -> ";
  line += r.status == 0 ? std::string("no answer") : std::to_string(r.status);
  if (r.endpoint == Endpoint::Statistics) line += " (" + statisticsSummary(r.body) + ")";
  if (r.endpoint == Endpoint::Pause) {
    if (auto it = r.query.find("pause_until"); it != r.query.end())
      line += " (pause_until=" + it->second + ")";
  }
  static std::mutex printMutex;
  std::lock_guard lock(printMutex);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 8000;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string_view value;
    if (arg == "--save" && i + 1 < argc) {
      gSaveDir = argv[++i];
      continue;
    }
    if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else {
      std::cerr << "corvanel-local-receiver: unknown argument '" << arg << "'\n\n" << kUsage;
      return 2;
    }
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc{} || ptr != value.data() + value.size() || port > 65535) {
      std::cerr << "corvanel-local-receiver: --port needs a number from 0 to 65535\n";
      return 2;
    }
  }

  // Block the stop signals before any thread starts so they all inherit the mask and the
  // signal is taken only by sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    FakeService service(static_cast<std::uint16_t>(port));
    service.setRecording(false);  // a long run would otherwise keep every payload
    service.setObserver(printRequest);
    std::cout << "corvanel-local-receiver listening on http://" << service.hostPort() << "/\n"
              << "  core: " << service.coreBase() << "\n"
              << "  node: " << service.nodeBase() << std::endl;
    int sig = 0;
    for (;;) {
      sigwait(&stopSignals, &sig);
      if (sig == SIGUSR1) {
        service.setReply(Endpoint::Statistics,
                         corvanel::fake::Reply::json(R"({"update":true,"last_version":""})"));
        std::cout << "statistics answers now ask for an update" << std::endl;
      } else if (sig == SIGUSR2) {
        service.setReply(Endpoint::Statistics, corvanel::fake::Reply{});
        std::cout << "statistics answers no longer ask for an update" << std::endl;
      } else {
        break;
      }
    }
    std::cout << "stopping (" << (sig == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "corvanel-local-receiver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
