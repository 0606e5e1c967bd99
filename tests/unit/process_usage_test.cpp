// The integrations' CPU and memory probe: pidof's matching and ps's %cpu as pure rules, a
// fixture process tree with canned commands, and the /proc answers against pidof and ps | awk
// themselves on live processes.
#include "integrations/process_usage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/unicode.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(ProcessUsage, SplitsPidofOutputAtBlanks) {
  EXPECT_EQ(splitPids("12 345  6"), (std::vector<std::string>{"12", "345", "6"}));
  EXPECT_TRUE(splitPids("").empty());
}

// As observed from procps-ng 4.0.2's pidof.
TEST(ProcessUsage, PidofMatching) {
  const struct {
    std::string_view program, cmdline, comm;
    bool match;
    char state = 'S';
  } cases[] = {
      {"mysqld", "mysqld\0--user=mysql\0"sv, "mysqld", true},
      {"mysql", "mysqld\0"sv, "mysqld", false},            // whole names only
      {"mysqld", "/usr/sbin/mysqld\0"sv, "mysqld", true},  // argv[0] after the last "/"
      {"sbin/mysqld", "/usr/sbin/mysqld\0"sv, "mysqld", false},
      {"usr/sbin/mysqld", "/usr/sbin/mysqld\0"sv, "mysqld", false},
      {"sleep",
       "mysqld\0"
       "600\0"sv,
       "sleep", false},                             // the stat name alone is not enough
      {"sleep", "cvt title\0"sv, "sleep", true},    // unless argv[0] holds a blank
      {"x/sleep", "cvt title\0"sv, "sleep", true},  // compared after the name's "/"
      {"x/cvt title", "cvt title\0"sv, "sleep", true},
      {"cvt title", "cvt title\0"sv, "sleep", true},
      {"y", "cvtperl: master x/y\0"sv, "cvtperl: master", true},
      {"y/cvtqq", "/opt/x y/cvtqq\0"sv, "sleep", false},
      {"kthreadd", ""sv, "kthreadd", true},  // no command line: the stat name
      {"x/kthreadd", ""sv, "kthreadd", true},
      {"ksoftirqd/0", ""sv, "ksoftirqd/0", false},
      {"cvtzomb", ""sv, "cvtzomb", false, 'Z'},  // zombies never
      {"bash", "-bash\0"sv, "bash", false},      // no login-shell "-" is dropped
      {"python3", "python3\0x y\0"sv, "cvtcomm", true},
      {"cvtcomm", "python3\0x y\0"sv, "cvtcomm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pidofMatches(c.program, c.cmdline, c.comm, c.state), c.match)
        << c.program << " / " << c.cmdline;
  }
}

TEST(ProcessUsage, PsCpuTenthsTruncated) {
  const struct {
    std::uint64_t ticks, start;
    double uptime;
    std::string text;
  } cases[] = {
      {57, 1390242, 13903.05, "90.40"},  // 570 ms over 0.63 s
      {1, 100, 11.0, "0.10"},           {999, 0, 10.0, "99.90"},
      {1000, 0, 10.0, "100.00"},  // from 100 % on ps prints whole percents
      {250, 0, 2.0, "125.00"},          {5, 1000, 10.0, "0.00"},  // no time has passed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(psCpuFromTicks(c.ticks, c.start, c.uptime, 100), c.text) << c.text;
  }
}

// A fixture process tree for the plain names and pids; the rest goes to the context's runners.
TEST(ProcessUsage, ReadsTheContextsProcessesAndAsksItsRunners) {
  const testing::TempDir proc;
  testing::writeFakeProcess(proc.path(), 11, "varnishd\0-a\0:80\0"sv, 15, 102656);
  testing::writeFakeProcess(proc.path(), 12, "/usr/sbin/varnishd\0"sv, 20, 51200);
  testing::writeFakeProcess(proc.path(), 13, "varnishncsa\0"sv, 5, 1024);
  CollectionContext ctx = realCollectionContext();
  ctx.paths.proc = proc.path().string();
  std::vector<std::string> ran;
  ctx.runCommand = [&](std::string_view program, const std::vector<std::string>& args,
                       const ExecOptions&) -> Result<std::string> {
    ran.push_back(std::string(program) + " " + args.at(0));
    return " 12 \n";
  };
  ctx.runPipeline = [&](std::string_view first, const std::vector<std::string>& args1,
                        std::string_view second, const std::vector<std::string>& args2) {
    std::string line(first);
    for (const auto& a : args1) line += " " + a;
    line += " | " + std::string(second) + " " + args2.at(0);
    ran.push_back(line);
    return Result<std::string>("7.25\n");
  };

  EXPECT_EQ(pidofOutput(ctx, "varnishd"), "12 11");
  const auto usage = sumProcessUsage(ctx, {"11", "12"});
  ASSERT_TRUE(usage.has_value()) << usage.error().message;
  EXPECT_DOUBLE_EQ(usage->cpu, 3.5);
  EXPECT_DOUBLE_EQ(usage->memoryMib, 150.25);
  EXPECT_EQ(pidofOutput(ctx, "nginx").error().message, exitStatusError(1).message);
  EXPECT_FALSE(sumProcessUsage(ctx, {"11", "14"}).has_value());  // 14 is gone: ps prints nothing
  EXPECT_TRUE(ran.empty());

  // A path, and a text that is not one plain pid, are the commands' own to answer.
  EXPECT_EQ(pidofOutput(ctx, "/usr/sbin/varnishd"), "12");
  EXPECT_EQ(psCpuText(ctx, "11,12"), "7.25");
  EXPECT_EQ(psMemoryMibText(ctx, "+11"), "7.25");
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "pidof /usr/sbin/varnishd",
                     R"(ps -p 11,12 -o %cpu= | awk { printf("%.2f", $1) })",
                     R"(ps -p +11 -o rss= | awk { printf("%.2f", $1 / 1024) })",
                 }));
  ctx.runPipeline = [](std::string_view, const std::vector<std::string>&, std::string_view,
                       const std::vector<std::string>&) -> Result<std::string> {
    return std::unexpected(exitStatusError(1));
  };
  EXPECT_FALSE(psCpuText(ctx, "abc").has_value());
}

// Children in their own process groups, killed and reaped on destruction.
class Children {
 public:
  explicit Children(std::string program) : program_(std::move(program)) {}
  ~Children() {
    for (const pid_t pid : pids_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Runs the program with exactly `argv` (argv[0] included).
  pid_t exec(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execv(program_.c_str(), args.data());
      ::_exit(127);
    }
    pids_.push_back(pid);
    return pid;
  }
  pid_t busy() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) {
      }
      ::_exit(0);
    }
    pids_.push_back(pid);
    return pid;
  }
  pid_t zombie(const char* comm = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (comm != nullptr) ::prctl(PR_SET_NAME, comm, 0, 0, 0);
      ::_exit(0);
    }
    pids_.push_back(pid);
    return pid;
  }

 private:
  std::string program_;
  std::vector<pid_t> pids_;
};

// What the commands themselves answer, run here directly.
Result<std::string> pidofCommand(const std::string& program) {
  auto out = executeCommand("pidof", {program});
  if (!out) return std::unexpected(out.error());
  return std::string(trimSpace(*out));
}
Result<std::string> psCommand(const std::string& pid, const char* column, const char* awk) {
  auto out = executeCommandWithPipe("ps", {"-p", pid, "-o", column}, "awk", {awk});
  if (!out) return std::unexpected(out.error());
  return std::string(trimSpace(*out));
}
Result<std::string> psCpuCommand(const std::string& pid) {
  return psCommand(pid, "%cpu=", R"({ printf("%.2f", $1) })");
}
Result<std::string> psMemoryCommand(const std::string& pid) {
  return psCommand(pid, "rss=", R"({ printf("%.2f", $1 / 1024) })");
}

// One reading through the commands, between two of the probe's. A process's CPU share and
// resident size move while it runs (on a loaded machine, by more than a tenth between two
// readings), so the command's reading counts when it lies between the two of ours, or equals
// one of them. This catches a wrong field or unit read from /proc; the exact steps of the %cpu
// arithmetic (truncation, whole milliseconds) are the table test's.
template <class Probe, class Command>
void expectSameAsCommand(Probe probe, Command command, const std::string& arg) {
  SCOPED_TRACE(arg);
  const CollectionContext ours = realCollectionContext();
  std::string last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto mine1 = probe(ours, arg);
    const auto theirs = command(arg);
    const auto mine2 = probe(ours, arg);
    ASSERT_TRUE(mine1 && theirs && mine2);
    if (*theirs == *mine1 || *theirs == *mine2) return;
    last = *mine1 + " / " + *theirs + " / " + *mine2;
    if (mine1->empty() || theirs->empty() || mine2->empty()) continue;
    const double a = std::stod(*mine1), t = std::stod(*theirs), b = std::stod(*mine2);
    if (std::min(a, b) <= t && t <= std::max(a, b)) return;
  }
  ADD_FAILURE() << "ours / the command's / ours: " << last;
}

// The probe on the real host, with its real child processes for the inputs it hands to pidof
// and ps themselves.
TEST(ProcessUsage, ProcAnswersEqualTheCommandsOnLiveProcesses) {
  if (!lookPath("pidof") || !lookPath("ps") || !lookPath("awk")) GTEST_SKIP() << "no procps";
  const CollectionContext host = realCollectionContext();
  // The children run a copy of sleep under a name of this run's own: tests beside this one start
  // sleep too, and a program name that others use would change between the two readings.
  const testing::TempDir dir;
  const std::string program = "cvtslp" + std::to_string(::getpid());
  const std::string programPath = dir.file(program);
  std::filesystem::copy_file("/bin/sleep", programPath);
  std::filesystem::permissions(programPath, std::filesystem::perms::owner_all);
  Children children(programPath);
  const pid_t sleeping = children.exec({"cvtprobe-a", "600"});
  children.exec({"cvtprobe-a", "600"});         // two: the order of the list
  children.exec({"/opt/x/cvtprobe-b", "600"});  // a path in argv[0]
  children.exec({"cvtprobe c", "600"});         // a title: the stat name counts
  const pid_t busy = children.busy();
  const pid_t zombie = children.zombie();
  ::usleep(300 * 1000);
  // Stopped, its share only falls (the elapsed time grows, the CPU time does not).
  ::kill(busy, SIGSTOP);

  children.zombie("cvtprobe-z");
  // Kernel threads are absent in a PID namespace; pidof and the in-process reading agree there too.
  for (const std::string& name :
       {"cvtprobe-a"s, "cvtprobe-b"s, "cvtprobe c"s, program, "x/" + program, "kthreadd"s,
        "x/kthreadd"s, "ksoftirqd/0"s, "opt/x/cvtprobe-b"s, "cvtprobe-z"s, "cvtprobe"s,
        "no-such-program-cvt"s, programPath}) {
    const auto mine = pidofOutput(host, name);
    const auto theirs = pidofCommand(name);
    ASSERT_EQ(mine.has_value(), theirs.has_value()) << name;
    if (mine) {
      EXPECT_EQ(*mine, *theirs) << name;
    } else {
      EXPECT_EQ(mine.error().message, theirs.error().message) << name;
    }
  }
  EXPECT_EQ(splitPids(*pidofOutput(host, "cvtprobe-a")).size(), 2u);
  EXPECT_EQ(splitPids(*pidofOutput(host, program)).size(), 1u);  // the titled one, by its stat name

  // A thread of this process: ps -p lists processes only, and prints nothing for it.
  std::atomic<pid_t> threadId{0};
  std::atomic<bool> done{false};
  std::thread thread([&] {
    threadId = ::gettid();
    while (!done) ::usleep(1000);
  });
  while (threadId == 0) ::usleep(1000);
  for (const pid_t pid :
       {::getpid(), sleeping, busy, zombie, pid_t{1}, pid_t{2}, threadId.load()}) {
    expectSameAsCommand(psCpuText, psCpuCommand, std::to_string(pid));
    expectSameAsCommand(psMemoryMibText, psMemoryCommand, std::to_string(pid));
  }
  EXPECT_EQ(*psMemoryMibText(host, std::to_string(threadId)), "");
  done = true;
  thread.join();
  // Texts that are not one plain pid are ps's own business; gone pids print nothing.
  for (const std::string& odd :
       std::vector<std::string>{"999999999", "abc", std::to_string(sleeping) + " 1"}) {
    expectSameAsCommand(psCpuText, psCpuCommand, odd);
  }
  EXPECT_EQ(*psCpuText(host, "999999999"), "");
}

TEST(ProcessUsage, ReadsThisProcessAndFailsOnOneThatIsGone) {
  const CollectionContext host = realCollectionContext();
  ASSERT_TRUE(allOnSearchPath(host, {"ps", "awk"}));
  EXPECT_FALSE(allOnSearchPath(host, {"ps", "no-such-program-here"}));
  const std::string self = std::to_string(getpid());
  auto usage = sumProcessUsage(host, {self, self});
  ASSERT_TRUE(usage.has_value()) << usage.error().message;
  auto single = psMemoryMibText(host, self);
  ASSERT_TRUE(single.has_value());
  EXPECT_GT(usage->memoryMib, 0.5);  // a test binary holds far more than 512 KiB
  // Two readings of the same process, summed (the resident size may move a little in between).
  EXPECT_NEAR(usage->memoryMib, 2 * std::stod(*single), 2.0);
  // ps prints nothing for a pid that does not exist; nothing is not a number.
  EXPECT_FALSE(sumProcessUsage(host, {self, "999999999"}).has_value());
}

}  // namespace
}  // namespace corvanel
