// The MongoDB path queries on a status document in the shell's shape, the shell command each
// setting gives (credentials never among the arguments), and one pass's counter processing
// against a stored baseline with the shell's answer given by the context (the real shell is
// driven by the servers tests).
#include "integrations/mongo/mongo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/mongo/server_status.h"
#include "integrations/mongo/shell_command.h"
#include "support/logged_messages.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A path is keys and array positions joined by dots, and the result is text whatever the JSON
// type. A missing key, an index past the end, a null and a step into a scalar all give the same
// empty text, so a caller cannot tell them apart.
TEST(MongoPathQuery, ValuesAsText) {
  const auto doc = nlohmann::ordered_json::parse(R"({
    "opcounters": {"insert": {"low": 12345678901234567890}, "query": {"low": -7}},
    "f": {"one": 1.0, "half": 1.50, "big": 1e21}, "s": "text", "t": true, "n": null,
    "o": {"a": [1, {"b": 2}]}, "e": {}})");
  // 12345678901234567890 is above the signed 64-bit maximum, so it must be read as unsigned to
  // keep its digits. Floating values lose trailing zeros and exponents (1.50 gives "1.5", 1e21 is
  // written out in full), while objects come back as compact JSON in document order. An empty
  // path, or an empty last segment as in "o.", gives nothing rather than the enclosing object.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"opcounters.insert.low", "12345678901234567890"},
      {"opcounters.query.low", "-7"},
      {"opcounters.update.low", ""},
      {"opcounters.insert.low.x", ""},
      {"f.one", "1"},
      {"f.half", "1.5"},
      {"f.big", "1000000000000000000000"},
      {"s", "text"},
      {"s.length", ""},
      {"t", "true"},
      {"n", ""},
      {"o", R"({"a":[1,{"b":2}]})"},
      {"o.a.1.b", "2"},
      {"o.a.2", ""},
      {"o.a.x", ""},
      {"e", "{}"},
      {"", ""},
      {"o.", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(jsonPathText(doc, path), want) << path;
}

TEST(MongoPathQuery, StatusFigures) {
  const auto f = readMongoStatusFigures(
      testing::readFile(std::string(CORVANEL_FIXTURES) + "/mongo/server_status.json"));
  EXPECT_EQ(f.ConnCurrent, "12");
  EXPECT_EQ(f.ConnActive, "3");
  EXPECT_EQ(f.ActiveSess, "5");
  EXPECT_EQ(f.Memory, "187");
  // The whole 64-bit value: command's high word counts (2^32 + 2^31 - 1).
  EXPECT_EQ(f.Counters,
            (std::array<std::string, 6>{"1500", "98231", "4410", "37", "0", "6442450943"}));

  // No output, a shell error, JSON cut short, text after the object, an array at the top, and an
  // object whose "connections" is text. The reader has no error result, so each of these must show
  // as empty figures, which the counter pass later fails to convert.
  for (const std::string bad : {"", "MongoNetworkError: connect ECONNREFUSED", R"({"ok":1)",
                                R"({"ok":1} trailing)", "[]", R"({"connections":"12"})"}) {
    const auto e = readMongoStatusFigures(bad);
    EXPECT_EQ(e.ConnCurrent, "") << bad;
    EXPECT_EQ(e.Memory, "") << bad;
    EXPECT_EQ(e.Counters, (std::array<std::string, 6>{})) << bad;
  }
}

// Every form a shell prints a 64-bit counter in; "low" alone wraps past 2^31.
TEST(MongoPathQuery, SixtyFourBitCounters) {
  const auto doc = nlohmann::ordered_json::parse(R"({"c": {
    "small": {"low": 1500, "high": 0, "unsigned": false},
    "pastInt32": {"low": -2147483641, "high": 0, "unsigned": false},
    "pastUint32": {"low": 7, "high": 1, "unsigned": false},
    "big": {"low": 12, "high": 2097152, "unsigned": false},
    "lowOnly": {"low": 42},
    "lowPastInt32": {"low": 4294967296, "high": 0},
    "ejson": {"$numberLong": "9007199254740993"},
    "ejsonBad": {"$numberLong": "12x"},
    "legacy": {"floatApprox": 4294967303, "top": 1, "bottom": 7},
    "legacySmall": {"floatApprox": 5},
    "legacyFraction": {"floatApprox": 5.5},
    "plain": 123, "text": "123", "empty": {}, "nested": {"low": {"x": 1}}}})");
  // The two halves are joined as high * 2^32 plus low taken as unsigned: low -2147483641 stands
  // for 2147483655, and high 1 with low 7 gives 4294967303. A low already beyond 32 bits is kept
  // whole, not masked to 0. The "big" and "ejson" values lie above 2^53, where a double would lose
  // the last digit. Text that is not wholly a number, a fraction and a plain string give "", not a
  // rounded or partial number.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"c.small", "1500"},
      {"c.pastInt32", "2147483655"},
      {"c.pastUint32", "4294967303"},
      {"c.big", "9007199254741004"},
      {"c.lowPastInt32", "4294967296"},
      {"c.lowOnly", "42"},
      {"c.ejson", "9007199254740993"},
      {"c.ejsonBad", ""},
      {"c.legacy", "4294967303"},
      {"c.legacySmall", "5"},
      {"c.legacyFraction", ""},
      {"c.plain", "123"},
      {"c.text", ""},
      {"c.empty", ""},
      {"c.nested", ""},
      {"c.missing", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(mongoInt64Text(doc, path), want) << path;
}

TEST(MongoShellCommand, ArgumentsPerShellAndUse) {
  const std::string password = R"(pa"ss\w rd)";
  // No user: the documented arguments without "-u" and "-p", nothing in the environment.
  auto c = buildMongoShellCommand(MongoUse::Collection,
                                  MongoConfig{"mongosh", "10.0.0.5", "27018", "", ""});
  EXPECT_EQ(c.program, "mongosh");
  EXPECT_EQ(c.args, (std::vector<std::string>{"--quiet", "--host=10.0.0.5", "--port=27018",
                                              "--eval", "JSON.stringify(db.serverStatus())"}));
  EXPECT_THAT(c.env, IsEmpty());
  EXPECT_FALSE(c.script);
  c = buildMongoShellCommand(MongoUse::Test, MongoConfig{"mongo", "h", "1", "", ""});
  // The test use has no "--quiet" and prints with printjson(); only the collection use needs
  // output that parses as one JSON object.
  EXPECT_EQ(c.args, (std::vector<std::string>{"--host=h", "--port=1", "--eval",
                                              "printjson(db.serverStatus())"}));

  // mongosh: the credentials in the child's environment, read and checked by the script.
  c = buildMongoShellCommand(MongoUse::Collection,
                             MongoConfig{"mongosh", "h", "1", "monitor", password});
  // ASSERT, not EXPECT: the lines below index args[3] and args[4], which must exist.
  ASSERT_EQ(c.args.size(), 5u);
  EXPECT_EQ(c.args[3], "--eval");
  EXPECT_THAT(c.args[4],
              HasSubstr("db.getSiblingDB(\"admin\").auth(process.env." +
                        std::string(kMongoUserEnv) + ", process.env." + kMongoPasswordEnv + ")"));
  // A refused sign-in has to end the shell with a failing exit code, otherwise the script would go
  // on to serverStatus without a session.
  EXPECT_THAT(c.args[4], HasSubstr("quit(1)"));
  EXPECT_THAT(c.args[4], ::testing::EndsWith("JSON.stringify(db.serverStatus())"));
  EXPECT_EQ(c.env, (std::vector<std::pair<std::string, std::string>>{
                       {kMongoUserEnv, "monitor"}, {kMongoPasswordEnv, password}}));
  // A process's arguments can be seen in the system's process list, so the user name may appear
  // only in the environment pairs checked above.
  for (const std::string& a : c.args) EXPECT_THAT(a, Not(HasSubstr("monitor")));

  // Legacy shell: the script, with the credentials as escaped literals, read from standard
  // input by name, after the default database (a name without ".js" would be the address).
  c = buildMongoShellCommand(MongoUse::Test,
                             MongoConfig{"mongo", "h", "1", "mon\u2028itor", password});
  // The script's text travels through standard input, so neither the arguments nor the environment
  // holds a credential here.
  EXPECT_EQ(c.args, (std::vector<std::string>{"--host=h", "--port=1", "test", "/proc/self/fd/0"}));
  EXPECT_THAT(c.env, IsEmpty());
  // Stops the test before the optional script is dereferenced.
  ASSERT_TRUE(c.script);
  EXPECT_THAT(*c.script,
              HasSubstr(R"(db.getSiblingDB("admin").auth("mon\u2028itor", "pa\"ss\\w rd"))"));
  // A script read from a file does not echo its last expression as "--eval" does, so the figures
  // have to be printed explicitly.
  EXPECT_THAT(*c.script, HasSubstr("printjson(db.serverStatus());"));
  c = buildMongoShellCommand(MongoUse::Collection, MongoConfig{"mongo", "h", "1", "u", "p"});
  EXPECT_EQ(c.args, (std::vector<std::string>{"--quiet", "--host=h", "--port=1", "test",
                                              "/proc/self/fd/0"}));
  EXPECT_THAT(*c.script, HasSubstr("print(JSON.stringify(db.serverStatus()));"));
}

// A config naming any other program, or a path, runs nothing: one line and one failure entry.
TEST(MongoShellCommand, OnlyTheTwoShellNamesRun) {
  EXPECT_TRUE(isKnownMongoCli("mongosh"));
  EXPECT_TRUE(isKnownMongoCli("mongo"));
  testing::QuietRuntime quiet;
  drainSendDataLog();
  CollectionContext ctx = realCollectionContext();
  // Any call that reaches the runner fails the test, which proves that the name is refused before
  // a process is started.
  ctx.runCommand = [](std::string_view program, const std::vector<std::string>&,
                      const ExecOptions&) -> Result<std::string> {
    ADD_FAILURE() << "ran " << program;
    return "";
  };
  // The name must match exactly: a path to a real mongosh, a trailing space and capitals are
  // refused just like an unrelated program.
  for (const std::string cli :
       {"/tmp/x/evil.sh", "./mongosh", "/usr/bin/mongosh", "sh", "", "mongosh ", "MONGO"}) {
    EXPECT_FALSE(isKnownMongoCli(cli)) << cli;
    const MongoConfig config{cli, "h", "1", "u", "p"};
    const auto out = runMongoShell(ctx, MongoUse::Collection, config);
    ASSERT_FALSE(out) << cli;
    EXPECT_EQ(out.error().message, "mongo integration: cli \"" + cli +
                                       "\" refused, only mongosh or mongo (found on the search "
                                       "path)");
    // The connection test reports its general failure text; the detailed reason goes to the log
    // entry checked next.
    EXPECT_EQ(testMongoConnection(ctx, config),
              (TestOutcome{false, "could not establish connection"}));
    // The log is drained after both calls, so the single expected entry also shows that the
    // refusal is not reported twice.
    EXPECT_EQ(testing::drainLoggedMessages(1065u), std::vector<std::string>{out.error().message})
        << cli;
  }
}

// One pass at a fixed clock (1,700,000,000) in a temporary home, the shell's output given.
class MongoCounters : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;
  void SetUp() override {
    // store() writes straight into this directory, so it must exist before a test body runs.
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    drainSendDataLog();
  }
  void TearDown() override { drainSendDataLog(); }
  static std::string storagePath() { return integrationStoragePath(mongoIntegrationStorageFile); }
  static void store(const std::string& text) { testing::writeFile(storagePath(), text); }
  static std::string stored() { return testing::readFile(storagePath()); }
  // Builds both the files given to a pass and the files expected after it, so key order and the
  // final newline are compared exactly. The time is text so that a test can leave it empty, as in
  // a file that no pass has updated.
  static std::string storage(const std::array<std::string, 6>& c, const std::string& time) {
    return "insert=" + c[0] + "\nquery=" + c[1] + "\nupdate=" + c[2] + "\ndelete=" + c[3] +
           "\ngetmore=" + c[4] + "\ncommand=" + c[5] + "\nlast_update_timestamp=" + time + "\n";
  }
  static std::string status(const std::array<std::string, 6>& c) {
    const char* names[] = {"insert", "query", "update", "delete", "getmore", "command"};
    std::string ops;
    // As mongosh prints a 64-bit integer: its low and high 32 bits, each signed.
    for (int i = 0; i < 6; ++i) {
      // For 9223372036854775807 the halves are low -1 and high 2147483647, so a reader that takes
      // low as signed gets a wrong total. The counters must be decimal text: std::stoll throws on
      // an empty string.
      const auto v = static_cast<std::uint64_t>(std::stoll(c[i]));
      ops += std::string(i ? "," : "") + "\"" + names[i] +
             "\":{\"low\":" + std::to_string(static_cast<std::int32_t>(v & 0xffffffffU)) +
             ",\"high\":" + std::to_string(static_cast<std::int32_t>(v >> 32)) +
             ",\"unsigned\":false}";
    }
    return R"({"connections":{"current":9,"active":2},"logicalSessionRecordCache":)"
           R"({"activeSessionsCount":4},"mem":{"resident":120},"opcounters":{)" +
           ops + "}}";
  }
  // The pass's context at kNow, its shell answering with shell().
  static Mongo pass(const std::function<Result<std::string>()>& shell) {
    CollectionContext ctx = testing::contextAt(kNow);
    // The shell is answered here; the other programs (mongod's process usage) run as they are.
    ctx.runCommand = [&, real = ctx.runCommand](std::string_view program,
                                                const std::vector<std::string>& args,
                                                const ExecOptions& options) -> Result<std::string> {
      // `real` is a copy taken before the assignment replaces ctx.runCommand; going through ctx
      // instead would make this function call itself without end. `shell` is held by reference,
      // which is enough because the pass finishes before this helper returns.
      return program == "mongosh" ? shell() : real(program, args, options);
    };
    return getMongoStatistics(ctx, MongoConfig{"mongosh", "127.0.0.1", "27017", "", ""});
  }
  static Mongo pass(const std::string& output) {
    return pass([&]() -> Result<std::string> { return output; });
  }
  static std::vector<std::string> messages() { return testing::drainLoggedMessages(1065u); }
  // A skipped record has no figures at all, not even the connection counts; comparing whole
  // records checks that too.
  static Mongo skipped() {
    Mongo m;
    m.Skip = true;
    return m;
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
};

TEST_F(MongoCounters, RatesFromTheStoredBaseline) {
  const std::array<std::string, 6> base{"100", "100", "100", "100", "100", "100"};
  store(storage(base, std::to_string(kNow - 60)));
  // 60 s later: grew by 6, 130, 0, fell (a restart), 1, and by 2^63 - 101 (far apart).
  const std::array<std::string, 6> now{"106", "230", "100", "4", "101", "9223372036854775807"};
  const Mongo m = pass(status(now));
  EXPECT_EQ(m.ConnCurrent, "9");
  EXPECT_EQ(m.ConnActive, "2");
  EXPECT_EQ(m.ActiveSess, "4");
  EXPECT_EQ(m.Memory, "120");
  // 6 / 60 = 0.10, 130 / 60 = 2.1666 rounded to 2.17, and 1 / 60 = 0.0166 rounded to 0.02. No
  // growth gives a bare "0", and so does a counter that fell from 100 to 4, in place of a negative
  // rate.
  EXPECT_EQ(m.Insert, "0.10");
  EXPECT_EQ(m.Query, "2.17");
  EXPECT_EQ(m.Update, "0");
  EXPECT_EQ(m.Delete, "0");
  EXPECT_EQ(m.Getmore, "0.02");
  // (2^63 - 101) / 60 is about 153722867280912928.45. Doubles of this size are 32 apart, so the
  // fraction is lost and the text ends in ".00".
  EXPECT_EQ(m.Command, "153722867280912928.00");
  EXPECT_FALSE(m.Skip);
  EXPECT_THAT(messages(), IsEmpty());
  // The new counters and time replace the baseline, so the next pass measures from this one.
  EXPECT_EQ(stored(), storage(now, std::to_string(kNow)));
}

// Each case gives a skipped record but still saves the new counters at kNow, so one bad baseline
// does not block the passes after it.
TEST_F(MongoCounters, UnusableBaselineIsReplacedAndSkipped) {
  const std::string conv = "Unable to convert mongo storage param to int: ";
  const std::array<std::string, 6> zeros{"0", "0", "0", "0", "0", "0"};
  const std::array<std::string, 6> fresh{"5", "6", "7", "8", "9", "10"};
  struct Case {
    std::string name, storage, output;
    std::vector<std::string> messages;
    std::string storedAfter;
  };
  const std::string earlier = std::to_string(kNow - 60);
  const std::string afterPass = storage(fresh, std::to_string(kNow));
  // With unusable output the saved counters are six empty strings under a valid time. The next
  // pass then meets the "a stored counter empty" case and skips once more before rates return.
  const std::string emptyAfterPass = storage({}, std::to_string(kNow));
  // Six conversion reports, one per counter, then the closing error; a single bad stored value
  // gives only one report before it.
  std::vector<std::string> everyCounter(6, conv + "parsing \"\": invalid syntax");
  everyCounter.push_back("mongo conversion error");
  // The elapsed seconds must be above zero before anything is divided by them: "same second" gives
  // 0 and "clock set back" gives -30. An empty stored counter is skipped without a conversion
  // report, whereas an empty stored time is reported as a failed conversion. The 90 characters of
  // "output cut short" end before "opcounters" begins.
  const std::vector<Case> cases{
      {"first pass after setup",
       storage(zeros, ""),
       status(fresh),
       {conv + "parsing \"\": invalid syntax", "mongo conversion error"},
       afterPass},
      {"a stored counter empty",
       storage({"1", "1", "", "1", "1", "1"}, earlier),
       status(fresh),
       {"Skipping mongo sequence to prevent false incidents"},
       afterPass},
      {"stored time 0", storage(zeros, "0"), status(fresh), {"mongo diff error"}, afterPass},
      {"same second",
       storage(zeros, std::to_string(kNow)),
       status(fresh),
       {"Skipping mongo sequence to prevent false incidents"},
       afterPass},
      {"clock set back",
       storage(zeros, std::to_string(kNow + 30)),
       status(fresh),
       {"Skipping mongo sequence to prevent false incidents"},
       afterPass},
      {"stored counter not an integer",
       storage({"1", "1x", "1", "1", "1", "1"}, earlier),
       status(fresh),
       {conv + "parsing \"1x\": invalid syntax", "mongo conversion error"},
       afterPass},
      // Every new counter fails its conversion: one report each.
      {"output not JSON", storage(zeros, earlier),
       "MongoServerSelectionError: connect ECONNREFUSED 127.0.0.1:27017", everyCounter,
       emptyAfterPass},
      {"output cut short", storage(zeros, earlier), status(fresh).substr(0, 90), everyCounter,
       emptyAfterPass},
  };
  for (const Case& c : cases) {
    store(c.storage);
    EXPECT_EQ(pass(c.output), skipped()) << c.name;
    // Reading the messages also drains them, so the next case starts with none.
    EXPECT_EQ(messages(), c.messages) << c.name;
    EXPECT_EQ(stored(), c.storedAfter) << c.name;
  }
}

// Without a file the pass stops before running the shell and writes zeros with an empty time. That
// is the input of "first pass after setup" above, so a lost file costs two skipped passes before
// rates return.
TEST_F(MongoCounters, MissingStorageIsRecreatedAndSkipped) {
  std::filesystem::remove(storagePath());
  bool ran = false;
  const Mongo m = pass([&]() -> Result<std::string> {
    ran = true;
    return status({"1", "1", "1", "1", "1", "1"});
  });
  EXPECT_EQ(m, skipped());
  EXPECT_FALSE(ran);
  EXPECT_THAT(messages(), IsEmpty());
  // This failure goes to the program's own log, not to the logged messages checked above.
  EXPECT_THAT(copyCorvanelLogs().back(), HasSubstr("unable to parse mongo storage file"));
  EXPECT_EQ(stored(), storage({"0", "0", "0", "0", "0", "0"}, ""));
}

// A failed run differs from unusable output: the record is empty but Skip stays false, and the
// baseline is left as it was. The next good pass therefore measures over the longer gap from the
// old time.
TEST_F(MongoCounters, FailedShellGivesAnUnskippedEmptyRecord) {
  const std::string before = storage({"1", "1", "1", "1", "1", "1"}, std::to_string(kNow - 60));
  store(before);
  ::testing::internal::CaptureStdout();
  const Mongo m =
      pass([]() -> Result<std::string> { return std::unexpected(Error{"exit status 1"}); });
  // Ends the capture begun before the pass; the shell's error is expected as one line on standard
  // output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "exit status 1\n");
  EXPECT_EQ(m, Mongo{});
  EXPECT_THAT(messages(), IsEmpty());
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace corvanel
