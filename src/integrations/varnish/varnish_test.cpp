// The Varnish counter lines on captured varnishstat output, one pass's counter processing against
// a stored baseline, and the pass with canned varnishstat output for what the real server test
// cannot arrange (no varnishd process, a failing varnishstat).
#include "integrations/varnish/varnish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/exec.h"
#include "base/send_data_log.h"
#include "integrations/process_usage.h"
#include "support/logged_messages.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::pair<std::string, std::string>>;

TEST(VarnishCounterLines, CapturedOutput) {
  const auto lines = parseVarnishCounterLines(
      testing::readFile(std::string(CORVANEL_FIXTURES) + "/varnish/varnishstat-1.txt"));
  // The exact count shows that no line of the capture is lost or split in two.
  ASSERT_EQ(lines.size(), 330u);
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"MgtUptime", "0"}));
  const std::map<std::string, std::string> byName(lines.begin(), lines.end());
  EXPECT_EQ(byName.at("MainSessConn"), "5");
  EXPECT_EQ(byName.at("MainClientReq"), "5");
  // A longer name that begins like MainClientReq has to stay an entry of its own.
  EXPECT_EQ(byName.at("MainClientReq400"), "0");
  EXPECT_EQ(byName.at("MainThreads"), "200");
  EXPECT_EQ(byName.at("MainNLruNuked"), "0");
  // Every counter of the record is in this version's output but the computed hit rate and
  // MAIN.backend_toolate, which 7.1 no longer has (the record then carries "").
  for (const VarnishField& f : Varnish::kFields) {
    // The expectation works both ways: a counter that should be present must be found, and the two
    // exceptions must be absent.
    EXPECT_EQ(byName.contains(std::string(f.name)),
              !f.counter.empty() && f.name != "MainBackendToolate")
        << f.name;
  }
}

TEST(VarnishCounterLines, LineRules) {
  struct Case {
    std::string name, output;
    Lines want;
  };
  // In the second case "1,234" loses its comma, and the last line is read although nothing ends
  // it. In the third, the lone MAIN.sess_conn must be dropped without taking its value from a
  // later line.
  const std::vector<Case> cases{
      {"runs of blanks and a description",
       "MAIN.sess_conn     1234    \t  0.50   Sessions accepted  and more\n",
       {{"MainSessConn", "1234"}}},
      {"crlf, commas, no final line end",
       "MAIN.cache_hit 1,234 .\r\nMAIN.cache_miss 7",
       {{"MainCacheHit", "1234"}, {"MainCacheMiss", "7"}}},
      {"one word, empty and blank lines",
       "MAIN.sess_conn\n\n   \nMGT.uptime 5\n",
       {{"MgtUptime", "5"}}},
      {"other sections keep their names",
       "SMA.s0.c_req 3\nVBE.boot.default.req 9\n",
       {{"SmaS0CReq", "3"}, {"VbeBootDefaultReq", "9"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVarnishCounterLines(c.output), c.want) << c.name;
}

// One pass's counter processing at a fixed clock in a temporary home.
class VarnishCounters : public ::testing::Test {
 protected:
  // Stored times are written as offsets from this value, so kNow - 60 means an interval of exactly
  // 60 seconds.
  static constexpr std::int64_t kNow = 1'700'000'000;
  void SetUp() override {
    // The storage directory has to exist before processVarnishStats can write its baseline there.
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    // The log outlives a single test, so messages left by an earlier one are dropped before the
    // expectations on messages() begin.
    drainSendDataLog();
  }
  void TearDown() override { drainSendDataLog(); }
  static std::string storagePath() { return integrationStoragePath(varnishIntegrationStorageFile); }
  static VarnishStorage storage(const std::string& time,
                                const std::map<std::string, std::string>& counters = {}) {
    // Counters the test does not name hold "0", which converts, so only the values given here can
    // make a baseline unusable.
    VarnishStorage s = initialVarnishStorage();
    s.LastUpdateTimestamp = time;
    for (std::size_t i = 0; i < Varnish::kCount; ++i) {
      // The map is keyed by field name, such as MainSessConn. A misspelt name matches nothing and
      // leaves its counter at "0" without any error.
      if (auto it = counters.find(std::string(Varnish::kFields[i].name)); it != counters.end()) {
        s.Fields[i] = it->second;
      }
    }
    return s;
  }
  static std::string output(const std::map<std::string, std::string>& counters) {
    // The record has no such counter, so each output built here also checks that unknown lines are
    // passed over.
    std::string out = "MGT.uptime 100 1.00 Management process uptime\n";
    for (const auto& [name, value] : counters) {
      // Names are in varnishstat's own form here, MAIN.sess_conn, unlike the field names that
      // storage() takes.
      out += name + "    " + value + "   0.00 Some description\n";
    }
    return out;
  }
  // Draining empties the log, so each call returns only what was reported since the one before.
  static std::vector<std::string> messages() { return testing::drainLoggedMessages(1090u); }
  // All texts are empty and only Skip is set. Comparing whole records with this one proves that no
  // rate computed before the skip leaks out.
  static Varnish skipped() {
    Varnish v;
    v.Skip = true;
    return v;
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
};

// Over 60 seconds, 600 more hits give 10.00 and 200 more misses give 3.33, so the hit rate is 10 /
// 13.33 = 0.75. client_req has no baseline of its own and grows from "0": 18446744 / 60 =
// 307445.73.
TEST_F(VarnishCounters, RatesFromTheStoredBaseline) {
  const Varnish v =
      processVarnishStats(storage(std::to_string(kNow - 60), {{"MainCacheHit", "1000"},
                                                              {"MainCacheMiss", "400"},
                                                              {"MainSessConn", "50"},
                                                              {"MainThreads", "200"},
                                                              {"MainBackendReq", "90"}}),
                          output({{"MAIN.cache_hit", "1600"},
                                  {"MAIN.cache_miss", "600"},
                                  {"MAIN.sess_conn", "51"},
                                  {"MAIN.threads", "200"},
                                  {"MAIN.backend_req", "30"},
                                  {"MAIN.client_req", "18446744"}}),
                          kNow);
  EXPECT_THAT(messages(), IsEmpty());
  EXPECT_FALSE(v.Skip);
  EXPECT_EQ(*v.field("cache_hit"), "10.00");
  EXPECT_EQ(*v.field("cache_miss"), "3.33");
  EXPECT_EQ(*v.field("cache_hit_rate"), "0.75");
  EXPECT_EQ(*v.field("sess_conn"), "0.02");  // 1/60 = 0.01666..., correctly rounded
  EXPECT_EQ(*v.field("threads"), "0");       // a gauge that did not change
  EXPECT_EQ(*v.field("backend_req"), "0");   // went down: a restart
  EXPECT_EQ(*v.field("client_req"), "307445.73");
  EXPECT_EQ(*v.field("n_expired"), "");  // not in the output
  EXPECT_EQ(v.Cpu, "0");
  EXPECT_EQ(v.Memory, "0");

  // The new baseline: the values read, the rest kept, the hit rate's stored "0" untouched.
  const std::string stored = testing::readFile(storagePath());
  // The first lines pin the order of the file: the time, then the counters as the record lists
  // them. main_sess_dropped was not in the output and keeps its stored "0".
  EXPECT_THAT(stored, ::testing::StartsWith("last_update_timestamp=1700000000\n"
                                            "main_sess_conn=51\nmain_client_req=18446744\n"
                                            "main_sess_dropped=0\n"));
  EXPECT_THAT(stored, ::testing::HasSubstr("\nmain_cache_hit=1600\nmain_cache_miss=600\n"));
  // The hit rate has a place in the file like any counter, but no line of the output sets it; the
  // computed 0.75 goes only into the record.
  EXPECT_THAT(stored, ::testing::HasSubstr("\nmain_cache_hit_rate=0\nmain_threads=200\n"));
  EXPECT_THAT(stored, ::testing::EndsWith("\nmain_esi_warnings=0\n"));

  // No growth in hits and misses: the hit rate is "1".
  const Varnish still = processVarnishStats(
      storage(std::to_string(kNow - 1), {{"MainCacheHit", "5"}, {"MainCacheMiss", "5"}}),
      output({{"MAIN.cache_hit", "5"}, {"MAIN.cache_miss", "5"}}), kNow);
  // One second is the shortest interval that still yields a record, so this also covers the edge
  // next to the "same second" case below.
  EXPECT_EQ(*still.field("cache_hit"), "0");
  EXPECT_EQ(*still.field("cache_hit_rate"), "1");
}

// Each case passes its baseline as an argument and expects three things: a skipped record, its
// exact messages in order, and a storage file that has moved on to kNow all the same.
TEST_F(VarnishCounters, UnusableBaselinesSkipAfterStoring) {
  struct Case {
    std::string name;
    VarnishStorage stored;
    std::string output;
    std::vector<std::string> messages;
  };
  const std::string good = output({{"MAIN.sess_conn", "10"}});
  // A conversion failure gives two messages, the cause from stringToInt and then the summary.
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit the signed type
  // used. "00" converts to zero, so it gets past that check and reaches the one for a zero time.
  const std::vector<Case> cases{
      {"first pass after setup: empty time",
       storage(""),
       good,
       {"Unable to convert varnish storage param to int: parsing \"\": invalid syntax",
        "varnish conversion error"}},
      {"stored counter not a number",
       storage(std::to_string(kNow - 60), {{"MainSessConn", "x1"}}),
       good,
       {"Unable to convert varnish storage param to int: parsing \"x1\": invalid syntax",
        "varnish conversion error"}},
      {"new counter out of range",
       storage(std::to_string(kNow - 60)),
       output({{"MAIN.sess_conn", "18446744073709551615"}}),
       {"Unable to convert varnish param to int: parsing \"18446744073709551615\": value out of "
        "range",
        "varnish conversion error"}},
      {"stored time zero", storage("00"), good, {"varnish diff error"}},
      {"same second",
       storage(std::to_string(kNow)),
       good,
       {"Skipping varnish sequence to prevent false incidents"}},
      {"clock set back",
       storage(std::to_string(kNow + 30)),
       good,
       {"Skipping varnish sequence to prevent false incidents"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(processVarnishStats(c.stored, c.output, kNow), skipped()) << c.name;
    // Reading the messages also clears them, so the next case starts with an empty log.
    EXPECT_EQ(messages(), c.messages) << c.name;
    const auto read = parseVarnishStorageFile();
    ASSERT_TRUE(read) << c.name;
    // This holds for the clock set back as well: the stored kNow + 30 gives way to the earlier
    // kNow, so the next pass has a time it can measure from.
    EXPECT_EQ(read->LastUpdateTimestamp, std::to_string(kNow)) << c.name;
  }
  // After a skip the stored values serve the next pass.
  const auto read = parseVarnishStorageFile();
  // Fields[0] is MainSessConn, and "10" is the value that the last case read from its output.
  EXPECT_EQ(read->Fields[0], "10");
}

TEST_F(VarnishCounters, StorageFileRecreatedAndWriteFailure) {
  // Missing: recreated with the initial values, and the pass has no baseline.
  const auto missing = parseVarnishStorageFile();
  // The fixture creates the directory but no file, so this read is the one that finds it missing.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing");
  std::string initial = "last_update_timestamp=\n";
  for (const VarnishField& f : Varnish::kFields) initial += std::string(f.storageKey) + "=0\n";
  // The file now exists with an empty time. A pass that follows would therefore still be skipped,
  // on the conversion of that time, and the one after it could give rates.
  EXPECT_EQ(testing::readFile(storagePath()), initial);

  // A storage path that cannot be written: reported, skipped.
  std::filesystem::remove(storagePath());
  // A directory with an entry in it takes the place of the file. Unlike permission bits, this also
  // stops the write when the tests run as root.
  std::filesystem::create_directories(storagePath() + "/x");
  EXPECT_EQ(processVarnishStats(storage(std::to_string(kNow - 60)),
                                output({{"MAIN.sess_conn", "1"}}), kNow),
            skipped());
  const auto m = messages();
  // The values themselves convert, and the failed write returns before the later checks, so
  // nothing else is reported.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0], ::testing::StartsWith("Unable to update varnish storage file: "));
}

// The whole pass with varnishstat answering from stat_ through the context. The varnishd
// processes 11 and 12 are in a fixture process tree, which the probe reads: it runs neither
// pidof nor ps for them.
class VarnishPass : public VarnishCounters {
 protected:
  void SetUp() override {
    // Runs first because it creates the storage directory and clears the log, which these tests
    // rely on as well.
    VarnishCounters::SetUp();
    // The context counts in milliseconds and now_ in seconds. The lambda reads now_ at each call,
    // so a test moves the clock by assigning to it.
    ctx_.unixNowMs = [this] { return now_ * 1000; };
    ctx_.paths.proc = proc_.path().string();
    // All four names are found, so a pass gets beyond its search path checks; the last test step
    // replaces this with a lookup that finds nothing.
    ctx_.findCommand = testing::commandsWhere([](std::string_view name) {
      return name == "varnishstat" || name == "pidof" || name == "ps" || name == "awk";
    });
    ctx_.runCommand = [this](std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions&) -> Result<std::string> {
      // ADD_FAILURE records the error without ending the test, and the call still answers with
      // stat_.
      if (program == "pidof" || program == "ps") ADD_FAILURE() << "ran " << program;
      EXPECT_EQ(program, "varnishstat");
      EXPECT_THAT(args, ElementsAre("-1"));
      // Returned as it is at the time of the call, so a test switches between outputs and failures
      // by assigning stat_.
      return stat_;
    };
    ctx_.runPipeline = [](std::string_view first, const std::vector<std::string>&, std::string_view,
                          const std::vector<std::string>&) {
      ADD_FAILURE() << "ran " << first;
      return Result<std::string>(std::unexpected(exitStatusError(1)));
    };
  }
  testing::TempDir proc_;
  // Begins as the real context, so whatever SetUp does not replace keeps its real behavior.
  CollectionContext ctx_ = realCollectionContext();
  std::int64_t now_ = kNow;
  Result<std::string> stat_;
};

TEST_F(VarnishPass, ProcessUsageAndItsFailures) {
  using namespace std::string_view_literals;
  const VarnishConfig on{"true"};
  // The baseline is 10 seconds old with sess_conn at "0", so the 30 read below become "3.00" per
  // second.
  ASSERT_TRUE(updateVarnishStorageFile(storage(std::to_string(kNow - 10))));
  stat_ = "MAIN.sess_conn 30 0.00 Sessions\n";
  // The arguments are separated by NUL bytes as in /proc. The sv suffix matters here: a plain
  // literal converted to a string view would end at the first NUL.
  testing::writeFakeProcess(proc_.path(), 11, "varnishd\0-a\0:80\0"sv, 15, 102656);
  testing::writeFakeProcess(proc_.path(), 12, "/usr/sbin/varnishd\0"sv, 20, 51200);
  // Its name only begins like varnishd, so it must not be counted; its 1024 KiB would raise the
  // memory to 151.25.
  testing::writeFakeProcess(proc_.path(), 13, "varnishncsa\0"sv, 5, 1024);
  Varnish v = getVarnishStatistics(ctx_, on);
  EXPECT_THAT(messages(), IsEmpty());
  EXPECT_EQ(*v.field("sess_conn"), "3.00");
  EXPECT_EQ(v.Cpu, "3.5");
  // 102656 + 51200 = 153856 KiB, which is 150.25 MiB. The probe's numbers are written in their
  // shortest form, the rates always with two decimals or as "0".
  EXPECT_EQ(v.Memory, "150.25");

  // No varnishd running: the counters stay, CPU and memory "0".
  std::filesystem::remove_all(proc_.path() / "11");
  // Process 13 is still there, so the failure below also shows that varnishncsa does not pass for
  // varnishd.
  std::filesystem::remove_all(proc_.path() / "12");
  // The first pass stored kNow. Without moving the clock, this one would be skipped as a second
  // pass in the same second.
  now_ = kNow + 10;
  v = getVarnishStatistics(ctx_, on);
  EXPECT_THAT(messages(),
              ElementsAre("failed to get varnish cpu and memory: command 'pidof varnishd' failed"));
  EXPECT_FALSE(v.Skip);
  // The output is unchanged and the first pass stored 30, so there is no growth.
  EXPECT_EQ(*v.field("sess_conn"), "0");
  EXPECT_EQ(v.Cpu, "0");

  // A failing varnishstat: skipped with a log line only.
  stat_ = std::unexpected(exitStatusError(1));
  EXPECT_EQ(getVarnishStatistics(ctx_, on), skipped());
  // This failure is only a verbose console line, not an entry in the data log that messages()
  // reads.
  EXPECT_THAT(messages(), IsEmpty());
  EXPECT_FALSE(testVarnishConnection(ctx_, on, false).ok);
  EXPECT_EQ(testVarnishConnection(ctx_, on, true),
            (TestOutcome{false, "could not get varnish stats using varnishstat command"}));

  // Answers, but without MAIN.sess_conn: only the full test fails.
  stat_ = "MGT.uptime 5 1.00 Uptime\n";
  // The quick test asks only that varnishstat ran; it does not look at the counters.
  EXPECT_TRUE(testVarnishConnection(ctx_, on, false).ok);
  EXPECT_FALSE(testVarnishConnection(ctx_, on, true).ok);

  // Not found: both fail without running it, and the collector skips.
  ctx_.findCommand = testing::commandsWhere([](std::string_view) { return false; });
  stat_ = std::unexpected(Error{"must not run"});
  EXPECT_EQ(getVarnishStatCli(ctx_), "");
  // The outcome has the same message as a failed run, so a caller cannot tell the two apart from
  // it.
  EXPECT_EQ(testVarnishConnection(ctx_, on, false),
            (TestOutcome{false, "could not get varnish stats using varnishstat command"}));
  EXPECT_EQ(getVarnishStatistics(ctx_, on), skipped());
}

// varnishstat as a real child process through the real runner: its output, and an exit status
// that fails the test.
TEST(VarnishExec, StandInVarnishstat) {
  testing::QuietRuntime quiet;
  testing::TempDir bin;
  // Each call replaces the script, so one test can give varnishstat several behaviors. It needs
  // the execute permission to be started as a program.
  const auto script = [&](const std::string& body) {
    testing::writeFile(bin.path() / "varnishstat", "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin.path() / "varnishstat", std::filesystem::perms::owner_all);
  };
  CollectionContext ctx = realCollectionContext();
  ctx.findCommand =
      testing::commandsWhere([](std::string_view name) { return name == "varnishstat"; });
  ctx.runCommand = [&bin](std::string_view program, const std::vector<std::string>& args,
                          const ExecOptions& options) {
    // The bare name is turned into the path inside bin, so a varnishstat installed on the machine
    // is never started.
    return executeCommand(bin.file(std::string(program)), args, options);
  };
  const VarnishConfig on{"true"};
  // "$*" joins the arguments, so the script answers only when "-1" is the sole one and otherwise
  // exits with 99, which would fail the test.
  script("[ \"$*\" = '-1' ] || exit 99\necho 'MAIN.sess_conn 30 0.00 Sessions'\n");
  EXPECT_EQ(testVarnishConnection(ctx, on, true), (TestOutcome{true, "varnish test successful"}));
  // The output is a valid counter line, so what fails the quick test here is the exit status
  // alone.
  script("echo 'MAIN.sess_conn 30 0.00 Sessions'\nexit 1\n");
  EXPECT_EQ(testVarnishConnection(ctx, on, false),
            (TestOutcome{false, "could not get varnish stats using varnishstat command"}));
}

}  // namespace
}  // namespace corvanel
