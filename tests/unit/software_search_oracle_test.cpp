// The software search against the `ps aux | grep -E` pipeline it replaced, on this machine's
// live processes: children planted with awkward users, names and arguments must be shown as ps
// shows them, and both forms must find the same names, under a UTF-8 locale and under C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/text_lines.h"
#include "base/users.h"
#include "stats/host/process_table.h"
#include "stats/host/service_list.h"
#include "stats/host_collectors.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::Contains;

std::optional<uid_t> uidOf(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

// Children in their own process groups, and throwaway users; all removed on destruction.
class Planted {
 public:
  ~Planted() {
    for (const pid_t pid : pids_) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const std::string& user : users_) (void)executeCommand("userdel", {user});
  }

  // `path` run with exactly `argv` (argv[0] included), as `uid` when given.
  pid_t run(const std::string& path, const std::vector<std::string>& argv,
            std::optional<uid_t> uid = std::nullopt) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (uid && ::setresuid(*uid, *uid, *uid) != 0) ::_exit(127);
      ::execv(path.c_str(), args.data());
      ::_exit(127);
    }
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // A shell waiting in `sleep` whose command line carries `extra` after its script.
  pid_t shellWith(const std::vector<std::string>& extra, std::optional<uid_t> uid = std::nullopt) {
    std::vector<std::string> argv{"sh", "-c", "sleep 600; exit"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run("/bin/sh", argv, uid);
  }
  // A child that ends at once under the name `comm` and is not reaped: a zombie.
  pid_t zombie(const char* comm) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, comm, 0, 0, 0);
      ::_exit(0);
    }
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // A system user made for this test only; nullopt when it cannot be made.
  std::optional<uid_t> user(const std::string& name) {
    if (::geteuid() != 0 || uidOf(name)) return std::nullopt;
    if (!executeCommand("useradd", {"-M", "-r", "-s", "/usr/sbin/nologin", "--badname", name}))
      return std::nullopt;
    users_.push_back(name);
    return uidOf(name);
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<std::string> users_;
};

// Pid 2 where it is a kernel thread, else any kernel thread in sight (the kernel marks them
// PF_KTHREAD in the flags field of stat), else none.
std::optional<pid_t> aKernelThread() {
  std::vector<pid_t> candidates{2};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      candidates.push_back(std::stoi(name));
    }
  }
  constexpr unsigned long kPfKthread = 0x00200000;
  for (const pid_t pid : candidates) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skip;
    unsigned long flags = 0;
    for (int i = 0; i < 6; ++i) fields >> skip;
    if (fields >> flags && (flags & kPfKthread) != 0) return pid;
  }
  return std::nullopt;
}

List<std::string> throughPipeline() {
  const auto out = executeCommand("bash", {"-c", softwareSearchCommand()});
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out ? matchSoftwares(*out) : std::nullopt;
}

std::string show(const List<std::string>& names) {
  if (!names) return "null";
  std::string out;
  for (const auto& n : *names) out += n + " ";
  return out;
}

// The software search over a reading of this machine's processes, as a pass makes it.
List<std::string> softwaresOnThisHost() {
  const CollectionContext host = realCollectionContext();
  return detectCommonSoftwares(host, readProcesses(host));
}

// Both forms agree. Other work on the machine starts and ends processes, so a reading is only
// compared when the pipeline gave the same before and after it.
void expectSameNames(const std::string& locale) {
  const testing::ScopedEnv lcAll("LC_ALL", locale);
  List<std::string> before, mine, after;
  for (int attempt = 0; attempt < 5; ++attempt) {
    before = throughPipeline();
    mine = softwaresOnThisHost();
    after = throughPipeline();
    if (before == after && mine == before) return;
  }
  ADD_FAILURE() << locale << ": pipeline " << show(before) << "/ " << show(after) << "/ in-process "
                << show(mine);
}

// The `ps aux` line of each pid, by its second column.
std::map<pid_t, std::string> psLines() {
  std::map<pid_t, std::string> lines;
  const auto out = executeCommand("ps", {"aux"});
  EXPECT_TRUE(out.has_value());
  if (!out) return lines;
  for (std::string_view line : splitLines(*out)) {
    const std::size_t start = line.find_first_not_of(' ', line.find(' '));
    if (start == std::string_view::npos) continue;
    pid_t pid = 0;
    for (std::size_t i = start; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      pid = pid * 10 + (line[i] - '0');
    lines[pid] = std::string(line);
  }
  return lines;
}

// The planted processes' lines: the USER column and the COMMAND column as ps prints them.
void expectLinesAsPsShowsThem(const std::string& locale, const std::vector<pid_t>& pids) {
  const testing::ScopedEnv lcAll("LC_ALL", locale);
  const bool utf8 = environmentLocaleIsUtf8();
  EXPECT_EQ(utf8, locale != "C");
  const auto lines = psLines();
  const ProcessSnapshot snap = readProcesses(realCollectionContext());
  ASSERT_TRUE(snap.records.has_value());
  for (const pid_t pid : pids) {
    SCOPED_TRACE(locale + " pid " + std::to_string(pid));
    const auto it =
        std::ranges::find(*snap.records, pid, [](const ProcessRecord& r) { return r.process.Pid; });
    ASSERT_NE(it, snap.records->end());
    ASSERT_TRUE(it->psListed);
    ASSERT_TRUE(lines.contains(pid));
    const std::string& line = lines.at(pid);
    const std::string user =
        psUserColumn(userNameOf(it->effectiveUid), it->effectiveUid, utf8) + " ";
    EXPECT_EQ(line.substr(0, user.size()), user);
    // Bytes past 0x7F are shown by locale; only the ASCII parts are compared there.
    std::string command = it->psCommand;
    std::string shown = line.substr(line.size() - std::min(line.size(), command.size()));
    for (std::size_t i = 0; i < command.size() && i < shown.size(); ++i) {
      if (static_cast<unsigned char>(command[i]) > 0x7f) command[i] = shown[i] = '#';
    }
    // C shows control characters as "." where UTF-8 shows "?".
    for (std::size_t i = 0; !utf8 && i < command.size() && i < shown.size(); ++i) {
      if (command[i] == '?' && shown[i] == '.') shown[i] = '?';
    }
    EXPECT_EQ(shown, command);
    EXPECT_EQ(line[line.size() - it->psCommand.size() - 1], ' ');
  }
}

TEST(SoftwareSearchOracle, PlantedProcessesMatchThePipeline) {
  if (!lookPath("ps") || !lookPath("grep") || !lookPath("bash")) GTEST_SKIP() << "no ps/grep";
  const testing::ScopedEnv columns("COLUMNS", nullptr);  // ps would cut its lines to that width
  Planted planted;
  std::vector<pid_t> pids;
  // A user named mysql running something unrelated (nobody where there is no such user).
  pids.push_back(planted.run("/bin/sleep", {"sleep", "600"},
                             uidOf("mysql") ? uidOf("mysql") : uidOf("nobody")));
  pids.push_back(planted.shellWith({"unnamed"}));
  pids.push_back(planted.run("/bin/sleep", {"mysqld", "600"}));  // argv0 only
  pids.push_back(planted.zombie("haproxy"));                     // "[haproxy] <defunct>"
  pids.push_back(1);
  // A kernel thread is shown as "[kthreadd]"; a PID namespace (a container) shows none.
  if (const auto thread = aKernelThread()) pids.push_back(*thread);
  pids.push_back(planted.shellWith({"", "a\nb", "t\tab", "trail  ", "ctl\x01x", "utf \xc3\xa9",
                                    "bad\xff\xfe"
                                    "end"}));
  // Past the 128 KiB that ps prints of a line.
  pids.push_back(planted.shellWith({std::string(131000, 'x'), "lighttpd"}));
  // A line only the search's own pattern would carry: never a match.
  std::string alternation;
  for (std::string_view n : softwareNames()) alternation += std::string(n) + "|";
  alternation.pop_back();
  pids.push_back(planted.shellWith({"(" + alternation + ")"}));
  // Users: one short enough to show ("csf"), one cut to "cvt-red+" ("redis" hidden), one whose
  // 8th byte is inside a character: its id under UTF-8, "cvufw12+" ("ufw" seen) under C.
  for (const char* name : {"cvtcsf", "cvt-redis-owner", "cvufw12\xc3\xa9xx"}) {
    if (const auto uid = planted.user(name))
      pids.push_back(planted.run("/bin/sleep", {"sleep", "600"}, uid));
  }
  ::usleep(200 * 1000);  // the children have reached exec

  for (const std::string locale : {"C.UTF-8", "C"}) {
    expectLinesAsPsShowsThem(locale, pids);
    expectSameNames(locale);
  }
  const auto found = softwaresOnThisHost();
  ASSERT_TRUE(found.has_value());
  for (const char* name : {"mysqld", "mysql", "named", "haproxy"}) {
    EXPECT_THAT(*found, Contains(name));
  }

  // Arguments naming every program: all of them, in order.
  std::vector<std::string> every;
  for (std::string_view n : softwareNames()) every.emplace_back(n);
  planted.shellWith(every);
  ::usleep(200 * 1000);
  expectSameNames("C.UTF-8");
  EXPECT_EQ(softwaresOnThisHost()->size(), softwareNames().size());
}

}  // namespace
}  // namespace corvanel
