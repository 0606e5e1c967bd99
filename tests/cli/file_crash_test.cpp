// Kills a writer of the configuration, local storage and integration files with SIGKILL at
// random moments and checks after every kill that each file holds exactly the old or exactly the
// new text (never empty, cut or missing), and that a killed writer's temporary file is removed
// by the next write of the same file instead of piling up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash_writer/crash_files.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

namespace fs = std::filesystem;
using crash::kTargets;

// Runs the writer from round first; kills it after delay (or lets it run `rounds` rounds when
// delay is negative). Returns the rounds it had begun.
std::vector<long> runWriter(const fs::path& home, long first, std::chrono::microseconds delay,
                            long rounds = 0) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string firstText = std::to_string(first);
  const std::string roundsText = std::to_string(rounds);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (delay.count() >= 0) {
      ::execl(CRASH_WRITER, CRASH_WRITER, home.c_str(), firstText.c_str(), nullptr);
    } else {
      ::execl(CRASH_WRITER, CRASH_WRITER, home.c_str(), firstText.c_str(), roundsText.c_str(),
              nullptr);
    }
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  int status = 0;
  if (delay.count() >= 0) {
    // The delay counts from the first round, so a slow start (a sanitizer build) still leaves
    // kills that land among the writes.
    for (ssize_t n;
         text.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      text.append(buf, n);
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  std::vector<long> begun;
  for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    begun.push_back(std::stol(text.substr(pos, nl - pos)));
  }
  return begun;
}

// Temporary files of the writers: the file each was meant to replace, by its own name.
std::map<std::string, std::string> temporaries(const fs::path& home) {
  std::map<std::string, std::string> found;
  for (const char* dir : {"", "integrations", "localstorage"}) {
    for (const auto& e : fs::directory_iterator(home / dir)) {
      const std::string name = e.path().filename().string();
      const auto tmp = name.rfind(".tmp-");
      if (name.starts_with(".") && tmp != std::string::npos) {
        found[(fs::path(dir) / name).string()] = (fs::path(dir) / name.substr(1, tmp - 1)).string();
      }
    }
  }
  return found;
}

// Which allowed round's text the file holds; -1 for a missing file, -2 for anything else.
long roundHeld(const fs::path& file, const crash::Target& target, const std::set<long>& allowed) {
  if (!fs::exists(file)) return -1;
  const std::string text = testing::readFile(file);
  for (const long n : allowed) {
    if (n >= 0 && text == target.text(n)) return n;
  }
  ADD_FAILURE() << file << " holds neither the old nor a new text (" << text.size()
                << " bytes): " << text.substr(0, 40);
  return -2;
}

TEST(FileCrash, KilledWritesLeaveTheOldOrTheNewFile) {
  testing::TempDir home;
  fs::create_directories(home.path() / "integrations");
  fs::create_directories(home.path() / "localstorage");
  std::random_device seed;
  const unsigned seedValue = seed();
  SCOPED_TRACE("seed " + std::to_string(seedValue));
  std::mt19937 rng(seedValue);
  // The kill comes at a random moment up to a few rounds after the writer began its first. A
  // round takes microseconds on tmpfs and milliseconds on a slow or loaded disk, so the bound
  // follows the rounds the kills let begin: it shrinks while they let more than four begin and
  // grows while they let only one.
  double maxDelayUs = 8000;

  std::vector<long> held(std::size(kTargets), -1);  // -1: not written yet
  long next = 0;
  long writesBegun = 0;
  int kills = 0;
  int insideAWrite = 0;  // kills that left a temporary file of their own
  std::map<std::string, std::string> tmpsBefore;
  // At least 100 kills and 1,000 writes begun among them.
  while ((writesBegun < 1000 || kills < 100) && kills < 5000) {
    const auto delay = std::uniform_int_distribution<int>(0, static_cast<int>(maxDelayUs))(rng);
    const std::vector<long> begun = runWriter(home.path(), next, std::chrono::microseconds(delay));
    ++kills;
    if (begun.size() > 4) maxDelayUs = std::max(maxDelayUs * 0.7, 20.0);
    if (begun.size() <= 1) maxDelayUs = std::min(maxDelayUs * 1.3, 1e6);
    writesBegun += static_cast<long>(begun.size()) * std::ssize(kTargets);
    const std::set<long> begunSet(begun.begin(), begun.end());
    for (std::size_t i = 0; i < std::size(kTargets); ++i) {
      // The old text, or that of any round this writer began; every round before the last one
      // it began was finished.
      std::set<long> allowed = begunSet;
      allowed.insert(held[i]);
      long atLeast = held[i];
      if (!begun.empty() && begunSet.contains(begun.back() - 1)) atLeast = begun.back() - 1;
      const long n = roundHeld(home.path() / kTargets[i].relPath, kTargets[i], allowed);
      if (n == -2) return;
      ASSERT_GE(n, atLeast) << kTargets[i].relPath << " lost a finished write";
      held[i] = n;
    }
    // At most the killed writer's one temporary file per target.
    const auto tmps = temporaries(home.path());
    std::map<std::string, int> perTarget;
    for (const auto& [name, target] : tmps) {
      ASSERT_EQ(++perTarget[target], 1) << "temporary files of " << target << " pile up";
      if (!tmpsBefore.contains(name)) ++insideAWrite;
    }
    tmpsBefore = tmps;
    if (!begun.empty()) next = begun.back() + 1;
  }
  // That the kills landed among the writes, not only between rounds.
  EXPECT_GE(insideAWrite, 1) << "no kill landed inside a file's write (" << kills << " kills)";

  // One round run to the end clears every temporary file and leaves the new texts.
  EXPECT_EQ(runWriter(home.path(), next, std::chrono::microseconds(-1), 1),
            std::vector<long>{next});
  EXPECT_TRUE(temporaries(home.path()).empty());
  for (const crash::Target& t : kTargets) {
    EXPECT_EQ(testing::readFile(home.path() / t.relPath), t.text(next)) << t.relPath;
  }
  EXPECT_EQ(testing::fileMode(home.path() / "corvanel.conf"), 0600u);
}

}  // namespace
}  // namespace corvanel
