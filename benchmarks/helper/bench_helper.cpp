// Helper of scripts/bench-pass.sh.
//   corvanel-bench-helper hold N        keeps N sleeping processes until SIGTERM or SIGINT, then
//                                       kills and reaps them; prints "ready N" once they exist
//   corvanel-bench-helper cpu CMD ...   runs CMD (output to /dev/null), prints "USER_US SYS_US":
//                                       its CPU and that of every child it waited for
// Forked copies of this small process cost far less memory than 10,000 exec'd `sleep`s.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int hold(long n) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before forking so a stop request can only be taken by sigwait below.
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  const pid_t parent = getpid();
  std::vector<pid_t> pids;
  pids.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    if (pid == 0) {
      // They die with the helper even if it is killed outright.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      const int devNull = open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(devNull, fd);
      for (;;) pause();
    }
    pids.push_back(pid);
  }
  std::printf("ready %zu\n", pids.size());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  for (const pid_t pid : pids) kill(pid, SIGKILL);
  for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
  return pids.size() == static_cast<std::size_t>(n) ? 0 : 1;
}

int cpu(char** argv) {
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    dup2(devNull, 2);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4's figures cover the child and every descendant it waited for itself.
  if (wait4(pid, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 1;
  }
  const auto us = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  std::printf("%ld %ld\n", us(usage.ru_utime), us(usage.ru_stime));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s exited with status %d\n", argv[0], status);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(std::atol(argv[2]));
  if (argc >= 3 && std::strcmp(argv[1], "cpu") == 0) return cpu(argv + 2);
  std::fprintf(stderr, "usage: %s hold N | cpu COMMAND [ARG...]\n", argv[0]);
  return 2;
}
