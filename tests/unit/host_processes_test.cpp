// The process reading: stat/status/cmdline parsing of awkward processes, the values of the
// full list, the two top-five lists built from the same reading, and a process list that
// cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/console.h"
#include "base/send_data_log.h"
#include "base/users.h"
#include "stats/host/process_table.h"
#include "stats/host_collectors.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;

const std::string kProc = std::string(CORVANEL_FIXTURES) + "/host/proc";

TEST(ProcessParsers, StatNameEndsAtLastParenthesis) {
  const std::string tail =
      " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 "
      "34 35 36 37 38 39 40 41";
  const struct {
    std::string text;
    std::string comm;
    char state;
  } good[] = {
      {"5 (bash) S" + tail, "bash", 'S'},
      {"5 (a b) c) R" + tail, "a b) c", 'R'},
      {"5 ()) Z" + tail, ")", 'Z'},
      {"5 () S" + tail, "", 'S'},
  };
  for (const auto& c : good) {
    const auto s = parseProcStat(c.text);
    ASSERT_TRUE(s.has_value()) << c.text;
    EXPECT_EQ(s->comm, c.comm);
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->ppid, 1);
    // Field n of proc(5) holds n - 3 here.
    EXPECT_EQ(s->utime, 11u);
    EXPECT_EQ(s->stime, 12u);
    EXPECT_EQ(s->threads, 17);
    EXPECT_EQ(s->starttime, 19u);
    EXPECT_EQ(s->rssPages, 21);
    EXPECT_EQ(s->blkioTicks, 39u);
  }
  for (const std::string& bad : std::vector<std::string>{"", "5 bash S 1 2", "5 (bash S" + tail,
                                                         "5 (bash) S 1 2 3", "5 (x) SS" + tail}) {
    EXPECT_FALSE(parseProcStat(bad).has_value()) << bad;
  }
}

TEST(ProcessParsers, StatusCmdlineAndStateWords) {
  const ProcStatus st = parseProcStatus("Name:\tx\nState:\tT (stopped)\nUid:\t1000\t0\t0\t0\n");
  EXPECT_EQ(st.state, 'T');
  EXPECT_EQ(st.realUid, 1000u);
  const ProcStatus bare = parseProcStatus("Name:\tx\nUid:\tnope\n");
  EXPECT_FALSE(bare.state.has_value());
  EXPECT_FALSE(bare.realUid.has_value());

  using namespace std::string_literals;
  const struct {
    std::string raw, cmd;
  } cmds[] = {{"/usr/bin/x\0-a\0b c\0"s, "/usr/bin/x -a b c"},
              {"nginx: worker process"s, "nginx: worker process"},
              {"\0\0\0"s, ""},
              {"a\0\0b"s, "a b"},
              {""s, ""}};
  for (const auto& c : cmds) EXPECT_EQ(joinCmdline(c.raw), c.cmd);

  const std::pair<char, std::string> words[] = {
      {'R', "running"}, {'S', "sleep"},  {'T', "stop"}, {'I', "idle"}, {'L', "lock"},
      {'W', "wait"},    {'Z', "zombie"}, {'D', ""},     {'t', ""},     {'X', ""}};
  for (const auto& [letter, word] : words) EXPECT_EQ(stateWord(letter), word) << letter;
  EXPECT_EQ(stateWord(std::nullopt), "");
}

ProcessClock fixtureClock() {
  ProcessClock c;
  c.nowMs = 1700001000000;  // 1000 s after boot
  c.bootTime = 1700000000;
  c.memTotal = 1024000000;
  c.ticksPerSecond = 100;
  c.pageSize = 4096;
  return c;
}

std::string fakeUser(std::uint32_t uid) { return uid == 0 ? "root" : uid == 33 ? "www-data" : ""; }

// What `ps aux` prints, as observed from procps-ng 4.0.2 (the software search matches it).
TEST(PsColumns, CommandAsPsShowsIt) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view raw, comm;
    bool zombie;
    std::string shown;
  } cases[] = {
      {"sh\0-c\0\0a\nb\0t\tab\0trail  \0"sv, "sh", false, "sh -c  a b t?ab trail  "},
      {""sv, "kthreadd", false, "[kthreadd]"},
      {""sv, "zomb", true, "[zomb] <defunct>"},
      {"\0\0"sv, "perl", false, "?"},  // cmdline of NULs only
      {"utf \xc3\xa9\x7f\0"sv, "x", false, "utf \xc3\xa9?"},
  };
  for (const auto& c : cases) EXPECT_EQ(psCommand(c.raw, c.comm, c.zombie), c.shown) << c.shown;
  // ps stops the line at 128 KiB: a name past that is not in it.
  const std::string longArg(kPsCommandLimit, 'a');
  EXPECT_EQ(psCommand(longArg + '\0' + "lighttpd", "sh", false), longArg);
  EXPECT_EQ(psCommand(longArg, "sh", false, kPsCommandLimit - 2),
            longArg.substr(0, kPsCommandLimit - 2));
  // ps's PID column is as wide as pid_max has digits (seen with procps-ng 4.0.2).
  for (const auto& [pidMax, limit] : {std::pair<std::int64_t, std::size_t>{32768, kPsCommandLimit},
                                      {99999, kPsCommandLimit},
                                      {100000, kPsCommandLimit - 1},
                                      {4194304, kPsCommandLimit - 2},
                                      {1000, kPsCommandLimit + 1},
                                      {0, kPsCommandLimit}}) {
    EXPECT_EQ(psCommandLimitFor(pidMax), limit) << pidMax;
  }
}

TEST(PsColumns, UserColumnOfEightCells) {
  const struct {
    std::string_view name;
    std::uint32_t uid;
    std::string utf8, c;  // as shown under a UTF-8 locale, and under C
  } cases[] = {
      {"cvt8char", 995, "cvt8char", "cvt8char"},
      {"cvt9chars", 994, "cvt9cha+", "cvt9cha+"},
      {"", 4242, "4242", "4242"},                // no name: the id
      {"", 1234567890, "1234567+", "1234567+"},  // which is cut like a name
      {"cvt\xc3\xa9"
       "abcdefg",
       993,
       "cvt\xc3\xa9"
       "ab+",
       "cvt??ab+"},
      {"abcdefg\xc3\xa9xx", 991, "991", "abcdefg+"},  // 8th byte inside a character
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 990, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "????????"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 992,
       "992", "???????+"},  // as observed: ten of them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(psUserColumn(c.name, c.uid, true), c.utf8) << c.utf8;
    EXPECT_EQ(psUserColumn(c.name, c.uid, false), c.c) << c.c;
  }
}

TEST(ProcessTable, FixtureProcesses) {
  HostPaths paths;
  paths.proc = kProc;
  const auto table = readProcessTable(paths, fixtureClock(), fakeUser);
  ASSERT_TRUE(table.has_value());
  std::vector<std::int32_t> pids;
  for (const auto& r : *table) pids.push_back(r.process.Pid);
  EXPECT_THAT(pids, ElementsAre(1, 42, 100, 200, 300, 400));

  const SingleProcess& init = (*table)[0].process;
  EXPECT_EQ(init.Name, "init");
  EXPECT_EQ(init.CreateTime, 1700000000000);
  EXPECT_EQ(init.Parent, 0);
  EXPECT_EQ(init.CpuUsage, 5);  // 50 s (user, system, block-I/O wait) over 1000 s
  EXPECT_EQ(init.MemoryUsage, 1);
  EXPECT_EQ(init.Cmd, "/sbin/init splash");
  EXPECT_EQ(init.Threads, 1);
  EXPECT_EQ(init.Username, "root");
  EXPECT_EQ(init.Status, (std::vector<std::string>{"sleep"}));

  const SingleProcess& odd = (*table)[1].process;
  EXPECT_EQ(odd.Name, "my (odd) proc) x");
  EXPECT_EQ(odd.Cmd, "nginx: worker process");
  EXPECT_EQ(odd.CreateTime, 1700000500000);
  EXPECT_EQ(odd.CpuUsage, 2);
  EXPECT_EQ(odd.MemoryUsage, 10);
  EXPECT_EQ(odd.Threads, 4);
  EXPECT_EQ(odd.Username, "www-data");
  EXPECT_EQ(odd.Status, (std::vector<std::string>{"running"}));

  const SingleProcess& dsleep = (*table)[2].process;
  EXPECT_EQ(dsleep.Cmd, "");
  EXPECT_EQ(dsleep.Status, (std::vector<std::string>{""}));

  // A status file without its lines leaves user and state empty; the rest still comes.
  const SingleProcess& helper = (*table)[3].process;
  EXPECT_EQ(helper.Username, "");
  EXPECT_EQ(helper.Status, (std::vector<std::string>{""}));
  EXPECT_EQ(helper.Cmd, "a b");
  EXPECT_EQ(helper.Parent, 42);
  EXPECT_EQ(helper.CpuUsage, 0.01);

  EXPECT_EQ((*table)[4].process.Status, (std::vector<std::string>{"zombie"}));
  EXPECT_EQ((*table)[4].process.Cmd, "");

  // Ended while read: the record is still there, every value empty, and it ranks nowhere.
  const ProcessRecord& ended = (*table)[5];
  EXPECT_EQ(ended.process.Name, "");
  EXPECT_EQ(ended.process.CreateTime, 0);
  EXPECT_EQ(ended.process.Status, (std::vector<std::string>{""}));
  EXPECT_FALSE(ended.cpuPercent.has_value());
  EXPECT_FALSE(ended.memoryPercent.has_value());
}

TEST(ProcessTable, UnknownBootTimeOrMemoryLeavesThoseRankingsOut) {
  ProcessClock clock = fixtureClock();
  clock.bootTime.reset();
  clock.memTotal = 0;
  // utime 100, stime 100, starttime 0, rss 5 pages.
  const std::string stat = "7 (x) R 1 0 0 0 0 0 0 0 0 0 100 100 0 0 0 0 1 0 0 0 5";
  const ProcessRecord r = buildProcessRecord(7, stat, std::nullopt, std::nullopt, clock, fakeUser);
  EXPECT_FALSE(r.cpuPercent.has_value());
  EXPECT_FALSE(r.memoryPercent.has_value());
  EXPECT_EQ(r.process.CreateTime, 0);
  // Started at this very moment: 0, not a division by zero.
  ProcessClock now = fixtureClock();
  now.nowMs = 1700000000000;
  const ProcessRecord fresh =
      buildProcessRecord(7, stat, std::nullopt, std::nullopt, now, fakeUser);
  EXPECT_EQ(fresh.cpuPercent, 0);
}

TEST(ProcessTable, AbsurdBootOrStartTimesGiveZero) {
  // Boot time in seconds, start time in ticks (100 a second), the clock at boot + 1000 s.
  struct Case {
    std::int64_t bootTime;
    std::string starttime;
    std::int64_t createTime;
    double cpu;
  };
  const Case cases[] = {
      {1700000000, "50000", 1700000500000, 0.4},  // 2 s busy over 500 s
      {1700000000, "18446744073709551615", 0, 0},
      {INT64_MAX, "0", 0, 0},
      {INT64_MAX / 1000 + 1, "0", 0, 0},
      {-1, "0", 0, 0},
      {INT64_MIN + 1, "0", 0, 0},
      {1700000000, "922337203685477580", 0, 0},  // 2^63 ms after boot
      {1700000000, "922337203685477000", 0, 0},  // fits alone, not with the boot time
  };
  for (const auto& c : cases) {
    ProcessClock clock = fixtureClock();
    clock.bootTime = c.bootTime;
    const std::string stat =
        "7 (x) R 1 0 0 0 0 0 0 0 0 0 100 100 0 0 0 0 1 0 " + c.starttime + " 0 5";
    const ProcessRecord r =
        buildProcessRecord(7, stat, std::nullopt, std::nullopt, clock, fakeUser);
    EXPECT_EQ(r.process.CreateTime, c.createTime) << c.bootTime << " " << c.starttime;
    EXPECT_EQ(r.process.CpuUsage, c.cpu) << c.bootTime << " " << c.starttime;
    EXPECT_EQ(r.cpuPercent, c.cpu) << c.bootTime << " " << c.starttime;
  }
}

using Ranked = std::pair<std::string, double>;

// (pid, percentage) of each top-five entry, in order.
template <class T>
std::vector<Ranked> ranked(const List<T>& list, double T::*value) {
  std::vector<Ranked> out;
  if (list) {
    for (const auto& c : *list) out.emplace_back(c.Pid, c.*value);
  }
  return out;
}
std::vector<Ranked> cpuTop(const Processes& top) {
  return ranked(top.CpuConsumer, &CpuConsumer::CpuUsage);
}
std::vector<Ranked> memoryTop(const Processes& top) {
  return ranked(top.MemoryConsumer, &MemoryConsumer::MemoryUsage);
}

class HostProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(kProc, dir_.path() / "proc", std::filesystem::copy_options::recursive);
    ctx_.paths.proc = dir_.file("proc");
    ctx_.unixNowMs = [] { return std::int64_t{1700001000000}; };
    ctx_.userName = fakeUser;
    drainSendDataLog();
    setLogSink([](std::string_view) {});
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }
  testing::TempDir dir_;
  CollectionContext ctx_;
};

TEST_F(HostProcesses, TopFiveFromTheSameReading) {
  ProcessSnapshot snap = readProcesses(ctx_);
  // 200 ends after the reading: left out of the rankings, still in the full list.
  std::filesystem::remove_all(dir_.path() / "proc" / "200");
  Processes top;
  consumers("CPU", snap, top);
  consumers("Memory", snap, top);
  // 42 and 100 tie at 2: one of them survives (the smallest pid text, "100").
  EXPECT_THAT(cpuTop(top), ElementsAre(Ranked{"1", 5}, Ranked{"100", 2}, Ranked{"300", 0}));
  EXPECT_EQ((*top.CpuConsumer)[0].Cmd, "/sbin/init splash");
  EXPECT_EQ((*top.CpuConsumer)[0].Name, "init");
  EXPECT_THAT(memoryTop(top), ElementsAre(Ranked{"42", 10}, Ranked{"1", 1}, Ranked{"100", 0}));
  EXPECT_EQ((*top.MemoryConsumer)[0].Name, "my (odd) proc) x");

  const auto all = getAllProcesses(std::move(snap));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 6u);
  EXPECT_TRUE(drainSendDataLog().empty());
}

// Writes processes whose lifetime CPU share (started at boot, read 1000 s later) is the given
// percentage: utime = percent * 1000 ticks.
void writeCpuProcesses(const std::filesystem::path& proc,
                       const std::vector<std::pair<int, double>>& shares) {
  std::filesystem::remove_all(proc);
  std::filesystem::create_directories(proc);
  testing::writeFile(proc / "stat", "cpu0 1 0 1 1\nbtime 1700000000\n");
  testing::writeFile(proc / "meminfo", "MemTotal: 1000 kB\nMemFree: 1 kB\n");
  for (const auto& [pid, percent] : shares) {
    const auto dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    testing::writeFile(dir / "stat", std::to_string(pid) + " (p" + std::to_string(pid) +
                                         ") S 1 0 0 0 0 0 0 0 0 0 " +
                                         std::to_string(static_cast<long>(percent * 1000)) +
                                         " 0 0 0 0 0 1 0 0 0 0");
  }
}

TEST_F(HostProcesses, TopFiveKeepsOneProcessPerValue) {
  const auto proc = dir_.path() / "proc";
  writeCpuProcesses(proc, {{10, 12.3}, {11, 12.3}, {12, 5}, {13, 4}, {14, 3}});
  Processes five;
  consumers("CPU", readProcesses(ctx_), five);
  EXPECT_THAT(cpuTop(five),
              ElementsAre(Ranked{"10", 12.3}, Ranked{"12", 5}, Ranked{"13", 4}, Ranked{"14", 3}));

  // Mostly idle: the busy few and at most one of the idle ones.
  writeCpuProcesses(proc, {{20, 0}, {21, 0.5}, {22, 0}, {23, 0}, {24, 7}, {25, 0}});
  Processes idle;
  consumers("CPU", readProcesses(ctx_), idle);
  EXPECT_THAT(cpuTop(idle), ElementsAre(Ranked{"24", 7}, Ranked{"21", 0.5}, Ranked{"20", 0}));

  // More distinct values than places; ties at the cut-off keep the smallest pid text.
  writeCpuProcesses(proc, {{30, 9}, {31, 8}, {32, 7}, {33, 6}, {34, 2}, {35, 5}, {36, 1}, {4, 5}});
  Processes many;
  consumers("CPU", readProcesses(ctx_), many);
  EXPECT_THAT(cpuTop(many), ElementsAre(Ranked{"30", 9}, Ranked{"31", 8}, Ranked{"32", 7},
                                        Ranked{"33", 6}, Ranked{"35", 5}));
}

// A kernel thread (PF_KTHREAD in stat's flags) at pid `pid`, started at `start` ticks, whose
// status names `uid`; its cmdline holds text no kernel thread can have, so a read would show.
void writeKernelThread(const std::filesystem::path& proc, int pid, int start, int uid) {
  const auto dir = proc / std::to_string(pid);
  std::filesystem::create_directories(dir);
  testing::writeFile(dir / "stat", std::to_string(pid) + " (kworker/" + std::to_string(pid) +
                                       ") I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 0 0 1 0 " +
                                       std::to_string(start) + " 0 0");
  const std::string id = std::to_string(uid);
  testing::writeFile(dir / "status", "State:\tS (sleeping)\nUid:\t" + id + "\t" + id + "\t" + id +
                                         "\t" + id + "\n");
  testing::writeFile(dir / "cmdline", std::string("never\0read\0", 11));
}

TEST_F(HostProcesses, KernelThreadStatusReadOncePerThread) {
  const auto proc = dir_.path() / "proc";
  writeCpuProcesses(proc, {{10, 1}});
  writeKernelThread(proc, 20, 500, 0);
  writeKernelThread(proc, 21, 600, 33);
  const auto userAndCmd = [](const ProcessSnapshot& snap) {
    std::vector<std::string> out;
    for (const ProcessRecord& r : *snap.records) {
      out.push_back(r.process.Username + "|" + r.process.Cmd + "|" + r.psCommand + "|" +
                    r.process.Status->front() + "|" + std::to_string(r.effectiveUid));
    }
    return out;
  };
  // The state comes from stat, the ids from status; cmdline is not read.
  const auto first = readProcesses(ctx_);
  ASSERT_TRUE(first.records.has_value());
  EXPECT_THAT(userAndCmd(first),
              ElementsAre("||||0", "root||[kworker/20]|idle|0", "www-data||[kworker/21]|idle|33"));

  // The same threads again: their status is not read again. 21 is a new thread now (another
  // start time), and 22 appears: both are read.
  writeKernelThread(proc, 20, 500, 33);
  writeKernelThread(proc, 21, 700, 0);
  writeKernelThread(proc, 22, 800, 33);
  EXPECT_THAT(userAndCmd(readProcesses(ctx_)),
              ElementsAre("||||0", "root||[kworker/20]|idle|0", "root||[kworker/21]|idle|0",
                          "www-data||[kworker/22]|idle|33"));

  // Another /proc is another host: nothing learnt of this one holds there.
  std::filesystem::copy(proc, dir_.path() / "other", std::filesystem::copy_options::recursive);
  ctx_.paths.proc = dir_.file("other");
  EXPECT_THAT(userAndCmd(readProcesses(ctx_)),
              ElementsAre("||||0", "www-data||[kworker/20]|idle|33", "root||[kworker/21]|idle|0",
                          "www-data||[kworker/22]|idle|33"));
}

TEST_F(HostProcesses, UnreadableProcessListIsReportedByEachUser) {
  ctx_.paths.proc = dir_.file("nowhere");
  ProcessSnapshot snap = readProcesses(ctx_);
  Processes top;
  consumers("CPU", snap, top);
  consumers("Memory", snap, top);
  EXPECT_FALSE(top.CpuConsumer.has_value());
  EXPECT_FALSE(top.MemoryConsumer.has_value());
  EXPECT_FALSE(getAllProcesses(std::move(snap)).has_value());
  const std::string line =
      "Unable to get processes: open " + dir_.file("nowhere") + ": no such file or directory";
  EXPECT_THAT(drainSendDataLog(), ElementsAre(SendDataLog{1010, line}, SendDataLog{1010, line},
                                              SendDataLog{1010, line}));
}

TEST(UserNames, PasswordDatabase) {
  EXPECT_EQ(userNameOf(0), "root");
  EXPECT_EQ(userNameOf(0), "root");  // cached
  EXPECT_EQ(userNameOf(4000000000u), "");
}

}  // namespace
}  // namespace corvanel
