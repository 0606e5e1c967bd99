// Helpers shared by the test binaries: temporary directories, file access and a guard that
// restores the process-wide settings after a test changed them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "stats/collection_context.h"

namespace corvanel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() + "/" + name as text.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view content);
unsigned fileMode(const std::filesystem::path& p);  // permission bits, e.g. 0600
// Puts an empty plain file where the directory dir (a trailing "/" allowed) was, so that nothing
// can be created in it: how a test makes a storage write fail, also when it runs as root.
void blockDirectory(const std::string& dir);

// An executable shell script at p (mode 0755) running body.
void writeScript(const std::filesystem::path& p, std::string_view body);

// A process in a fixture process file system at procRoot, as the integrations' CPU and memory
// probe reads it: <pid>/cmdline (argv joined by NULs), stat and status, using cpuTenths tenths
// of a percent of one CPU over its life and holding rssKiB resident; procRoot/uptime is written
// when missing.
void writeFakeProcess(const std::filesystem::path& procRoot, int pid, std::string_view cmdline,
                      unsigned cpuTenths, std::uint64_t rssKiB);

// Stand-ins in bin for the host tools the Docker and Disk Health integrations run: `lsblk` with
// one ATA disk, `smartctl` and `docker` printing the captured answers under fixtures.
void writeHostToolStandIns(const std::filesystem::path& bin, const std::string& fixtures);

// Points settings() at a temporary home (config, integrations, local storage, pid and log file
// all inside it) and restores the previous settings on destruction.
class ScopedSettings {
 public:
  ScopedSettings();
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  const TempDir& home() const { return home_; }
  Settings& s() { return settings(); }

 private:
  Settings saved_;
  TempDir home_;
};

// Sets (or, with nullopt / nullptr, unsets) an environment variable for one scope and restores
// the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ScopedEnv(const char* name, std::nullptr_t) : ScopedEnv(name, std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// For in-process service tests: waits return at once, the run-time counters start afresh,
// console lines go nowhere (but are still kept) and verbose is off. Everything is put back on
// destruction.
class QuietRuntime {
 public:
  QuietRuntime();
  ~QuietRuntime();
  QuietRuntime(const QuietRuntime&) = delete;
  QuietRuntime& operator=(const QuietRuntime&) = delete;
};

// The real host's context with its Unix clock standing at unixNow, as collectors see a pass at
// that second.
CollectionContext contextAt(std::int64_t unixNow);

// A context's findCommand for the commands `found` accepts (each at /usr/bin/<name>).
std::function<std::optional<std::string>(std::string_view)> commandsWhere(
    std::function<bool(std::string_view)> found);

struct RunResult {
  int exitCode = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Runs argv[0] (a path) with exactly env as its environment (plus sanitizer options when set
// here), stdinText as its standard input (closed after; /dev/null when nullopt), and collects
// both outputs. A run longer than 60 s is killed.
RunResult runProgram(const std::vector<std::string>& argv, const EnvList& env,
                     const std::optional<std::string>& stdinText = std::nullopt);

// The exit status an `integrate` run must have for what it printed: 0 exactly when the setup
// reported success, 1 for every other outcome (refused answer, failed test, unwritable file).
inline int integrateExitFor(const RunResult& r) {
  return r.out.find("integration setup was successful and config file updated") != std::string::npos
             ? 0
             : 1;
}

}  // namespace corvanel::testing
