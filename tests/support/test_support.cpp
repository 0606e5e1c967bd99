/*
 * Helpers that give a test its own surroundings: temporary directories, scripts and process
 * entries written as files, and scoped objects that change global settings, the environment or the
 * runtime on construction and put back what they saved or the defaults on destruction. Since that
 * state belongs to the whole process, two scopes over the same thing must nest. runProgram()
 * starts a real child and collects its output and exit code.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/console.h"
#include "base/runtime.h"

namespace corvanel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() overwrites the X's in place, so templ holds the
  // real path only after the call.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/corvanel-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the directory, which would keep its entries from being
  // removed. Both calls report through ec, because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return (path_ / std::string(name)).string();
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100644 gives 0644. A path
// that cannot be read gives 0.
unsigned fileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Puts an empty file where the directory was, so creating anything below that path fails, even for
// root, whom permission bits would not stop. Trailing slashes go first, since a path ending in one
// cannot name a regular file.
void blockDirectory(const std::string& dir) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::filesystem::remove_all(path);
  writeFile(path, "");
}

void writeScript(const std::filesystem::path& p, std::string_view body) {
  writeFile(p, "#!/bin/sh\n" + std::string(body));
  ::chmod(p.c_str(), 0755);
}

void writeFakeProcess(const std::filesystem::path& procRoot, int pid, std::string_view cmdline,
                      unsigned cpuTenths, std::uint64_t rssKiB) {
  // Started at boot, 1000 s ago: the CPU ticks over that time give the share in tenths.
  if (!std::filesystem::exists(procRoot / "uptime")) writeFile(procRoot / "uptime", "1000.00 0\n");
  const auto dir = procRoot / std::to_string(pid);
  std::filesystem::create_directories(dir);
  writeFile(dir / "cmdline", cmdline);
  // With 25 tenths (2.5 %) and 100 ticks a second this gives 2500 ticks, that is 25 s of CPU time
  // in 1000 s of uptime.
  const std::uint64_t ticks =
      std::uint64_t{cpuTenths} * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::string_view arg0 = cmdline.substr(0, cmdline.find('\0'));
  // The kernel cuts a process name to 15 characters. "/usr/sbin/nginx" gives "nginx"; without a
  // slash, rfind() gives npos, and adding 1 wraps to 0, which keeps the whole argument.
  const std::string comm(arg0.substr(arg0.rfind('/') + 1).substr(0, 15));
  // The order follows the stat file of /proc: the ticks stand as user time in field 14, the start
  // time in field 22 is 0 (boot), and the resident size in field 24 counts pages of 4 KiB, so 2048
  // KiB becomes 512.
  writeFile(dir / "stat", std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " +
                              std::to_string(pid) + " 0 -1 0 0 0 0 0 " + std::to_string(ticks) +
                              " 0 0 0 20 0 1 0 0 1000000 " + std::to_string(rssKiB / 4) + "\n");
  writeFile(dir / "status", "Name:\t" + comm + "\nState:\tS (sleeping)\nTgid:\t" +
                                std::to_string(pid) + "\nPid:\t" + std::to_string(pid) +
                                "\nVmRSS:\t" + std::to_string(rssKiB) + " kB\n");
}

void writeHostToolStandIns(const std::filesystem::path& bin, const std::string& fixtures) {
  writeScript(bin / "lsblk", "printf 'NAME TYPE\\nsda disk\\n'\n");
  writeScript(bin / "smartctl",
              "case \"$1\" in\n"
              "  -A) cat " +
                  fixtures +
                  "/smartctl/ata_A.txt ;;\n"
                  "  -H) cat " +
                  fixtures +
                  "/smartctl/ata_H.txt ;;\n"
                  "  -i) cat " +
                  fixtures +
                  "/smartctl/ata_i.txt ;;\n"
                  "esac\n");
  // The shell takes the first pattern that matches, so the -v form must stand before the general
  // 'system df '*. Arguments that match none print nothing and exit with 0.
  writeScript(bin / "docker",
              "case \"$1 $2 $3\" in\n"
              "  'system df -v') cat " +
                  fixtures +
                  "/docker/system_df_v.txt ;;\n"
                  "  'system df '*) cat " +
                  fixtures +
                  "/docker/system_df.txt ;;\n"
                  "  'stats '*) cat " +
                  fixtures +
                  "/docker/stats.txt ;;\n"
                  "  'network ls '*) cat " +
                  fixtures +
                  "/docker/network_ls.txt ;;\n"
                  "esac\n");
}

// Points every path set here into a temporary home. Directory settings end in a slash because file
// names are appended as plain text, as configFileStore shows; it is built last from its two parts.
ScopedSettings::ScopedSettings() : saved_(settings()) {
  Settings& s = settings();
  const std::string h = home_.path().string();
  s.configFilePath = h + "/";
  s.configFile = "corvanel.conf";
  s.integrationsPath = h + "/";
  s.localStoragePath = h + "/localstorage/";
  s.runtimePath = h + "/run/";
  s.pidFile = h + "/corvanel.pid";
  s.logPath = h + "/log/";
  s.logFile = h + "/corvanel.log";
  s.configFileStore = s.configFilePath + s.configFile;
}

ScopedSettings::~ScopedSettings() { settings() = saved_; }

// Keeps just the pointer to name, so the text must outlive the object, as a literal does. An empty
// optional removes the variable for the scope, and the destructor removes it again if it was not
// set before.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

QuietRuntime::QuietRuntime() {
  // Code that waits through the runtime's hook returns at once, so retries cost the test no time.
  runtime().sleepFor = [](std::chrono::seconds) {};
  runtime().sendDataStall = kSendDataDefaultStall;
  runtime().fetchNode404Attempts = 0;
  runtime().lastUpdateAttempt = 0;
  clearCorvanelLogs();
  setLogSink([](std::string_view) {});
}

// Puts back the log sink, the verbosity and a real sleep; the other runtime values stay as the
// test left them.
QuietRuntime::~QuietRuntime() {
  setLogSink(nullptr);
  setVerbose(false);
  runtime().sleepFor = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
}

// The path is made up from the name and no file is looked for: an accepted "lsblk" gives
// "/usr/bin/lsblk".
std::function<std::optional<std::string>(std::string_view)> commandsWhere(
    std::function<bool(std::string_view)> found) {
  return [found = std::move(found)](std::string_view name) -> std::optional<std::string> {
    if (!found(name)) return std::nullopt;
    return "/usr/bin/" + std::string(name);
  };
}

// Freezes only the wall clock, given in seconds and served in milliseconds; the rest of the
// context stays real.
CollectionContext contextAt(std::int64_t unixNow) {
  CollectionContext c = realCollectionContext();
  c.unixNowMs = [unixNow] { return unixNow * 1000; };
  return c;
}

// argv must not be empty, and its first entry must be a path, as execve() does not search PATH.
// The child sees env and the few variables passed on below, not the test's whole environment.
RunResult runProgram(const std::vector<std::string>& argv, const EnvList& env,
                     const std::optional<std::string>& stdinText) {
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  for (const char* passed :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(passed)) envText.push_back(std::string(passed) + "=" + v);
  }
  // These pointers refer into envText and args, which must not change until execve() has used
  // them.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the new program. The copies dup2() makes on 0, 1 and
  // 2 lose the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (stdinText) {
      ::dup2(in[0], 0);
    } else {
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (stdinText) {
    // Small inputs fit the pipe buffer; a child that does not read them is fine too.
    ::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] ssize_t n = ::write(in[1], stdinText->data(), stdinText->size());
  }
  ::close(in[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both outputs are polled together: reading one to its end first could leave the child stuck on
  // a full pipe for the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  // Ends when both pipes reach end of file, not when the child exits, so a grandchild that holds
  // them open can stretch this to the deadline.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll() ignores a negative descriptor and reports no events for it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline gives 128 + 9 = 137, and a program that could not be started
  // gives 127.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace corvanel::testing
