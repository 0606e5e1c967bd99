// Rewrites the configuration file, a local storage item and an integration's config and storage
// files through the agent's own writers, round after round, until killed (or for a given number
// of rounds). Before round n it writes "n\n" to standard output, so whoever kills it knows which
// rounds had begun.
// Usage: crash_writer <home> <first round> [<rounds>]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/settings.h"
#include "crash_writer/crash_files.h"
#include "integrations/integration_files.h"
#include "state/config.h"
#include "state/local_storage.h"

namespace corvanel::crash {
namespace {

bool writeRound(long n) {
  const std::string s = std::to_string(n);
  const Config c{.Uid = "u-" + s,
                 .Password = "p-" + s,
                 .NodeUrl = "http://127.0.0.1/" + s + "/" + filler(n) + "/",
                 .LogFile = ""};
  const IntegrationFile file{kIntegrationName, kIntegrationKeys};
  bool ok = true;
  const auto check = [&ok](const auto& st) {
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().message.c_str());
      ok = false;
    }
  };
  check(writeConfig(c));
  check(setItemInLocalStorage(kStorageItem, s + ":" + filler(n)));
  check(writeIntegrationConfig(file, {"http://127.0.0.1/" + s, "u" + s, filler(n)}));
  check(writeIntegrationStorage(file, {s, filler(n), "p" + s}));
  return ok;
}

}  // namespace
}  // namespace corvanel::crash

int main(int argc, char** argv) {
  using namespace corvanel;
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_writer <home> <first round> [<rounds>]\n");
    return 2;
  }
  const std::string home = std::string(argv[1]) + "/";
  Settings& s = settings();
  s.configFilePath = home;
  s.configFileStore = home + "corvanel.conf";
  s.integrationsPath = home;
  s.localStoragePath = home + "localstorage/";
  const long first = std::strtol(argv[2], nullptr, 10);
  const long rounds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : -1;
  for (long n = first; rounds < 0 || n < first + rounds; ++n) {
    const std::string line = std::to_string(n) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 1;
    }
    if (!crash::writeRound(n)) return 1;
  }
  return 0;
}
