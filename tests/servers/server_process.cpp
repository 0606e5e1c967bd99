// The server child runs through posix_spawn, which is safe beside the threads of an in-process
// fake service; its own process group lets a stop reach the workers it forks.
#include "servers/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

// Runs a server program as a child process for tests, with small loopback helpers for choosing,
// probing and talking to its port. The child's life is tracked by pid_: start sets it, and reap
// clears it and stores the exit text that stop returns. The exit is noticed by polling running,
// which waitUntil and stop both call, or by the blocking wait that follows a forced kill. Output
// from successive starts gathers in one log file.
extern char** environ;

namespace corvanel::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Exit code 3 gives "exit status 3". SIGKILL is spelled out in lower case here, while other
// signals take the wording of strsignal.
std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return std::string("signal: ") + (sig == SIGKILL ? "killed" : ::strsignal(sig));
  }
  return "unknown status";
}

}  // namespace

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = -1;
  // Binding to port 0 lets the kernel choose, and getsockname then reads the choice back in
  // network byte order. If either call fails, port stays -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool loopbackPortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string loopbackExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // The limit applies to each socket call, so a silent peer cannot block the test forever.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_in a = loopback(port);
  std::string answer;
  // A short send counts as failure and leaves the answer empty. MSG_NOSIGNAL turns a closed peer
  // into an error instead of a SIGPIPE that would end the test process.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // The loop ends on close, error or timeout alike, and what arrived before that is kept.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, buf + n);
  }
  ::close(fd);
  return answer;
}

std::string findProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  // Servers live in sbin, which an unprivileged PATH often lacks.
  std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Relative and empty entries are skipped, so a result is always absolute: with PATH
    // "bin:/opt/x" the search starts at /opt/x.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

ServerProcess::ServerProcess() : logPath_(dir_.file("server.log")) {}

ServerProcess::~ServerProcess() {
  // Stopping first lets the server's last lines reach the log before it is printed.
  stop();
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- server log (" << logPath_ << ") ----\n" << log() << "---- end ----\n";
  }
}

bool ServerProcess::start(const std::vector<std::string>& argv) {
  if (pid_ > 0 || argv.empty()) return false;
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ::posix_spawnattr_init(&attr);
  // A child inherits blocked and ignored signals. Clearing both keeps a setting of the test
  // process from holding back the SIGTERM that stop sends.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The error comes back as the return value, so strerror gets rc and not errno.
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // The old log text is read before the file is written, so the reason follows earlier output.
    writeFile(logPath_, log() + "spawn " + argv[0] + ": " + std::strerror(rc) + "\n");
    return false;
  }
  pid_ = pid;
  exitText_.clear();
  return true;
}

bool ServerProcess::waitUntil(const std::function<bool()>& ready,
                              std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Checked before the clock, so even a zero deadline gets one try.
    if (ready()) return true;
    if (!running() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ServerProcess::reap(int status) {
  exitText_ = statusText(status);
  // Workers left behind by a master that died are in its group.
  ::kill(-pid_, SIGKILL);
  // Cleared last, because the group kill above still needs the pid.
  pid_ = -1;
}

bool ServerProcess::running() {
  // Without this guard waitpid would receive -1, which means any child of the test process.
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reap(status);
    return false;
  }
  return true;
}

std::string ServerProcess::stop(std::chrono::milliseconds deadline) {
  // A server that already exited by itself is reaped here and also gives "".
  if (!running()) return "";
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      // A signal may interrupt the blocking wait, so it is repeated until the child is collected.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reap(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exitText_;
}

std::string ServerProcess::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(logPath_, ec)) return "";
  return readFile(logPath_);
}

}  // namespace corvanel::testing
