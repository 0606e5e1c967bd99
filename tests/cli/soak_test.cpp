// The foreground agent with a one-millisecond second posts a few hundred times; its threads and
// descriptors must end where they started, so nothing a pass or a post opens is left behind.
// (Resident memory is left to scripts/soak.sh: it moves with the allocator, not only with leaks.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using fake::Endpoint;

struct Counts {
  int threads = 0;
  int descriptors = 0;  // other than sockets
  int sockets = 0;
};

// The ids of the process's threads.
std::set<std::string> threadsOf(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Each open descriptor as "<number> <what it points at>".
std::set<std::string> descriptorsOf(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkEc;
    out.insert(it->path().filename().string() + " " +
               std::filesystem::read_symlink(it->path(), linkEc).string());
  }
  return out;
}

// Keeps in `held` only what is also in `now`.
void keepCommon(std::set<std::string>& held, const std::set<std::string>& now) {
  std::erase_if(held, [&now](const std::string& x) { return !now.contains(x); });
}

// The resting counts over a second of samples: the threads and descriptors there, the same, at
// every sample. Passes and posts start threads and open descriptors for a moment, and the agent
// may be busy at every sample (how long a pass runs depends on what else the machine is doing),
// so counting at one instant, or the most frequent count, says more about the load than about
// leaks. What a pass or a post leaves behind stays, and is there at every sample. Sockets are
// counted apart.
Counts resting(pid_t pid) {
  std::set<std::string> threads = threadsOf(pid);
  std::set<std::string> held = descriptorsOf(pid);
  for (int i = 0; i < 100; ++i) {
    keepCommon(threads, threadsOf(pid));
    keepCommon(held, descriptorsOf(pid));
    std::this_thread::sleep_for(10ms);
  }
  const auto sockets = std::count_if(held.begin(), held.end(), [](const std::string& d) {
    return d.find(" socket:") != std::string::npos;
  });
  return {static_cast<int>(std::ssize(threads)), static_cast<int>(std::ssize(held) - sockets),
          static_cast<int>(sockets)};
}

TEST(Soak, HundredsOfPostsLeaveThreadsAndDescriptorsAsTheyWere) {
  testing::TempDir home;
  fake::FakeService svc;
  testing::writeFile(home.file("corvanel_remote_local.conf"),
                     "uid=u-7\npassword=secret\nnode_url=" + svc.nodeBase() + "\n");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "corvanel_app_env=localRemote",
                                  "CORVANEL_DEV_HOME=" + home.path().string(),
                                  "CORVANEL_DEV_CORE_HOST=" + svc.hostPort(),
                                  "CORVANEL_DEV_SECOND_MS=1"};
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"}) {
    if (const char* v = std::getenv(passed)) env.push_back(std::string(passed) + "=" + v);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = home.file("agent.out");

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::close(in);
    char* argv[] = {const_cast<char*>(CORVANEL_BINARY), const_cast<char*>("start"), nullptr};
    ::execve(CORVANEL_BINARY, argv, envp.data());
    ::_exit(127);
  }
  const auto waitForPosts = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (svc.countTo(Endpoint::Statistics) < n && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(20ms);
    }
    return svc.countTo(Endpoint::Statistics) >= n;
  };

  // After the first few posts: the connection to the service and the process-wide handles are
  // in place by then.
  ASSERT_TRUE(waitForPosts(20)) << testing::readFile(log);
  const Counts start = resting(pid);
  const bool posted = waitForPosts(320);
  const Counts end = resting(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  ASSERT_TRUE(posted) << svc.countTo(Endpoint::Statistics) << " posts\n" << testing::readFile(log);
  // A thread that lived through the whole first second may be gone by the last one; more
  // threads there at the end are what was left behind.
  EXPECT_LE(end.threads, start.threads);
  EXPECT_EQ(end.descriptors, start.descriptors);
  // The HTTP handles kept for the process (four at most) keep their connections open; how many
  // were needed at once by the first posts varies, so only the bound is exact.
  EXPECT_LE(end.sockets, 4);
  EXPECT_GE(start.threads, 1);
}

}  // namespace
}  // namespace corvanel
