// Redis and KeyDB: the INFO reader on captured and broken output, the rate texts, the client
// command (the password only ever in the environment), the connection test against a client
// that answers as told (and once against a stand-in client script), and the counter processing
// of one pass against a stored baseline.
#include "integrations/redis/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "base/exec.h"
#include "base/send_data_log.h"
#include "integrations/redis/info.h"
#include "support/logged_messages.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The file is read anew on each call. CORVANEL_FIXTURES is wrapped in a std::string because +
// cannot join two plain literals.
std::string fixture() {
  return testing::readFile(std::string(CORVANEL_FIXTURES) + "/redis/info.txt");
}

// The result of field() is dereferenced without a check, so key must be a name the record has; an
// unknown one is a mistake in the test, not a failed expectation.
std::string member(const Redis& r, std::string_view key) { return *r.field(key); }

TEST(RedisInfo, CapturedOutput) {
  const Redis r = parseRedisInfo(fixture(), true);
  EXPECT_EQ(member(r, "redis_version"), "7.0.15");
  EXPECT_EQ(member(r, "process_id"), "4573");
  EXPECT_EQ(member(r, "tcp_port"), "16399");
  EXPECT_EQ(member(r, "executable"), "/tmp/rcap/redis-server");
  EXPECT_EQ(member(r, "config_file"), "");
  EXPECT_EQ(member(r, "used_memory_human"), "968.26K");
  EXPECT_EQ(member(r, "rejected_conns"), "0");
  EXPECT_EQ(member(r, "total_reads_processed"), "9");
  EXPECT_EQ(member(r, "total_writes_processed"), "6");
  EXPECT_EQ(member(r, "used_cpu_user"), "0.003463");
  // Values stay text as INFO printed them, so a negative number keeps its sign.
  EXPECT_EQ(member(r, "rdb_last_bgsave_time_sec"), "-1");
  // Not printed by this version: left empty.
  EXPECT_EQ(member(r, "server_threads"), "");
  EXPECT_EQ(member(r, "thread_0_clients"), "");
  // The sum over Keys: two databases with one key each give 1 + 1 = 2.
  EXPECT_EQ(member(r, "total_keys"), "2");
  EXPECT_EQ(r.Keys, (std::vector<std::int64_t>{1, 1}));
  // Parsing alone does not mark a record as skipped; that is decided against the stored baseline
  // in parseRedisStubStats.
  EXPECT_FALSE(r.Skip);
  // Without key counting (the full test) the keyspace stays out of the record.
  const Redis plain = parseRedisInfo(fixture(), false);
  EXPECT_EQ(member(plain, "redis_version"), "7.0.15");
  EXPECT_EQ(member(plain, "total_keys"), "");
  EXPECT_FALSE(plain.Keys.has_value());
}

// Each text is parsed with key counting on, so a text without any keyspace gives "0" and an empty
// list, where the same text without counting would leave total_keys empty and Keys unset.
TEST(RedisInfo, Lines) {
  struct Case {
    std::string name, text;
    std::string version, totalKeys;
    std::vector<std::int64_t> keys;
  };
  const std::string head = "# Server\r\nredis_version:7.0.15\r\n";
  // totalKeys is the sum of keys: 5 + 7 = 12 for two databases, and 2 + 3 + 1 = 6 for db2, db9 and
  // db10 in that order. A database line that does not begin with keys= adds no entry at all, not a
  // zero. A value ends at its next colon, so "7.0.15:extra" is read as "7.0.15".
  const std::vector<Case> cases{
      {"two databases",
       head + "# Keyspace\r\ndb0:keys=5,expires=1,avg_ttl=0\r\n"
              "db3:keys=7,expires=0,avg_ttl=0\r\n",
       "7.0.15",
       "12",
       {5, 7}},
      {"line feeds only",
       "redis_version:7.0.15\ndb0:keys=5,expires=1,avg_ttl=0\n",
       "7.0.15",
       "5",
       {5}},
      // By database index, not by the text of the name.
      {"ascending index",
       head + "db10:keys=1\r\ndb2:keys=2\r\ndb9:keys=3\r\n",
       "7.0.15",
       "6",
       {2, 3, 1}},
      {"no keyspace", head, "7.0.15", "0", {}},
      // A name after "db" that is no number is database 0; a later line for a database wins.
      {"count or index not an integer",
       head + "db0:keys=x,expires=0\r\ndbA:keys=4\r\n",
       "7.0.15",
       "4",
       {4}},
      {"first element not keys", head + "db0:expires=3,keys=5\r\n", "7.0.15", "0", {}},
      {"blank runs and a value with a colon",
       "  redis_version:7.0.15:extra \t \r\n",
       "7.0.15",
       "0",
       {}},
      {"truncated mid-line", "# Server\r\nredis_ver", "", "0", {}},
      {"not INFO at all", "ERR unknown command 'info'\n", "", "0", {}},
      {"empty", "", "", "0", {}},
  };
  for (const Case& c : cases) {
    const Redis r = parseRedisInfo(c.text, true);
    EXPECT_EQ(member(r, "redis_version"), c.version) << c.name;
    EXPECT_EQ(member(r, "total_keys"), c.totalKeys) << c.name;
    // Must stop the test here: the next line dereferences Keys, which is undefined when it is
    // unset.
    ASSERT_TRUE(r.Keys.has_value()) << c.name;
    EXPECT_EQ(*r.Keys, c.keys) << c.name;
  }
  // The one INFO name that fills a member of another name.
  EXPECT_EQ(member(parseRedisInfo("rejected_connections:3\r\n", false), "rejected_conns"), "3");
}

TEST(RedisRates, Texts) {
  struct Sci {
    double value;
    std::string text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Only as many digits as the value needs are written, and the exponent has at least two, so 1 is
  // "1E+00" and 1.5e100 keeps three. Infinity and NaN have no such form and become "0".
  for (const Sci& c : std::vector<Sci>{{0.0025, "2.5E-03"},
                                       {1, "1E+00"},
                                       {12345.678, "1.2345678E+04"},
                                       {1.5e100, "1.5E+100"},
                                       {inf, "0"},
                                       {std::nan(""), "0"}}) {
    EXPECT_EQ(formatCapitalScientific(c.value), c.text) << c.value;
  }
  // (400 - 100) / 60 = 5.
  EXPECT_EQ(redisCountPerSecond(100, 400, 60), "5");
  // 59 / 60 is cut down to 0, not rounded up to 1.
  EXPECT_EQ(redisCountPerSecond(100, 159, 60), "0");
  EXPECT_EQ(redisCountPerSecond(400, 100, 60), "0");  // a restarted server
  // The widest possible increase must come through exactly. A double on the way would round it up
  // to 2^63, which no longer fits the type.
  EXPECT_EQ(redisCountPerSecond(0, INT64_MAX, 1), std::to_string(INT64_MAX));
  // The expected text comes from the same arithmetic, because 1.15 - 1.0 is not exactly 0.15 in
  // binary and a literal would have to spell out the stray digits.
  EXPECT_EQ(redisCpuPerSecond(1.0, 1.15, 60), formatCapitalScientific((1.15 - 1.0) / 60));
  // No increase gives a plain "0", not "0E+00"; a falling or an infinite counter below gives the
  // same.
  EXPECT_EQ(redisCpuPerSecond(1.5, 1.5, 60), "0");
  EXPECT_EQ(redisCpuPerSecond(2.0, 1.0, 60), "0");
  EXPECT_EQ(redisCpuPerSecond(0, inf, 60), "0");
}

TEST(RedisClient, CommandKeepsThePasswordInTheEnvironment) {
  struct Case {
    std::string name;
    RedisConfig config;
    bool docker;
    std::string program;
    std::vector<std::string> args;
    bool auth;
  };
  // The config holds the password, the port, the y/n answer for a container and the container's
  // name, in that order. In the container form -e names the variable without a value, so docker
  // copies it from its own environment and the password stays off the command line. Without a
  // password both the -e pair and the variable are left out.
  const std::vector<Case> cases{
      {"here",
       {"s3cret", "6380", "n", ""},
       false,
       "redis-cli",
       {"-p", "6380", "--raw", "info"},
       true},
      {"here, no password",
       {"", "6379", "n", ""},
       false,
       "redis-cli",
       {"-p", "6379", "--raw", "info"},
       false},
      {"container",
       {"s3cret", "6379", "y", "cache_1.a-b"},
       true,
       "docker",
       {"exec", "-e", "REDISCLI_AUTH", "cache_1.a-b", "redis-cli", "-p", "6379", "--raw", "info"},
       true},
      {"container, no password",
       {"", "6379", "y", "c"},
       true,
       "docker",
       {"exec", "c", "redis-cli", "-p", "6379", "--raw", "info"},
       false},
  };
  for (const Case& c : cases) {
    const auto cmd = redisClientCommand("redis", c.config, c.docker);
    ASSERT_TRUE(cmd) << c.name << ": " << cmd.error().message;
    EXPECT_EQ(cmd->program, c.program) << c.name;
    EXPECT_EQ(cmd->args, c.args) << c.name;
    using Env = std::vector<std::pair<std::string, std::string>>;
    // The whole environment list is compared, so an empty REDISCLI_AUTH set for a config without a
    // password would fail too.
    const Env want = c.auth ? Env{{"REDISCLI_AUTH", "s3cret"}} : Env{};
    EXPECT_EQ(cmd->env, want) << c.name;
  }
  EXPECT_EQ(redisClientCommand("keydb", {"", "1", "n", ""}, false)->program, "keydb-cli");

  // Neither the port nor the container name can be taken for an option.
  for (const std::string port : {"", "-h", "63 79", "6379x", "+1"}) {
    // The whole text has to be digits: "6379x" is not read as 6379, and a leading sign is refused
    // as well.
    EXPECT_FALSE(redisClientCommand("redis", {"", port, "n", ""}, false)) << port;
  }
  // The first character is held to a stricter rule than the rest: "_x" is refused here, while
  // "cache_1.a-b" above, with its underscore, dot and dash further in, is accepted.
  for (const std::string container : {"", "-it", "--privileged", "a b", "_x", "a/b"}) {
    const auto cmd = redisClientCommand("redis", {"", "6379", "y", container}, true);
    // Asserted, not expected, since error() below may only be called when there is one.
    ASSERT_FALSE(cmd) << container;
    EXPECT_EQ(cmd.error().message, "invalid container name \"" + container + "\"");
  }
}

// A refusal is looked for at the start of lines, not just of the whole text: one on the second
// line counts, while NOAUTH after other words does not. The captured INFO output must not match,
// or a working server would be reported as refusing the password.
TEST(RedisClient, AuthRefusal) {
  EXPECT_TRUE(redisAuthRefused("NOAUTH Authentication required.\n"));
  EXPECT_TRUE(redisAuthRefused("WRONGPASS invalid username-password pair\n"));
  EXPECT_TRUE(redisAuthRefused("# Server\nAUTH failed: WRONGPASS\n"));
  EXPECT_FALSE(redisAuthRefused(fixture()));
  EXPECT_FALSE(redisAuthRefused("ERR unknown command\n"));
  EXPECT_FALSE(redisAuthRefused("x NOAUTH\n"));
}

// A context whose client answers as told: the last run's program, arguments, environment and
// deadline are kept; a program it does not find is not started.
class RedisConnectionTest : public ::testing::Test {
 protected:
  // Both callbacks capture this, so a test changes found_, answer_ or stderrLine_ between calls
  // and the next run sees it without a new context.
  RedisConnectionTest() {
    ctx_.findCommand = testing::commandsWhere(
        [this](std::string_view name) { return found_.contains(std::string(name)); });
    ctx_.runCommand = [this](std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions& options) -> Result<std::string> {
      // Everything is noted before the check for a missing program, so a test can also see which
      // program was tried when the start failed.
      program_ = program;
      args_ = args;
      env_ = options.extraEnv;
      timeout_ = options.timeout;
      if (!found_.contains(program_)) return fail("exec: not started");
      // The pointer is null when the caller does not want the line; otherwise it is filled whether
      // the answer is a success or a failure.
      if (options.stderrFirstLine != nullptr) *options.stderrFirstLine = stderrLine_;
      return answer_;
    };
  }

  CollectionContext ctx_ = realCollectionContext();
  // Serves both the lookup and the start, so taking a name out makes the two fail together.
  std::set<std::string> found_{"redis-cli", "keydb-cli", "docker"};
  Result<std::string> answer_;
  std::string stderrLine_;
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::chrono::milliseconds timeout_{};
  const RedisConfig local_{"s3cret", "6379", "n", ""};
};

TEST_F(RedisConnectionTest, Outcomes) {
  struct Case {
    std::string name;
    Result<std::string> answer;
    std::string stderrLine;
    bool full, ok;
    std::string message;
  };
  // Quick and full differ only in how they judge an answer that is no refusal: "ERR unknown
  // command" passes the quick test, as the client did answer, but fails the full one, which needs
  // INFO it can read. A refused password fails both, even though the client itself succeeded.
  const std::vector<Case> cases{
      {"full on INFO", fixture(), "", true, true, ""},
      {"NOAUTH", "NOAUTH Authentication required.\n", "", false, false, "redis auth failed"},
      {"WRONGPASS", "WRONGPASS invalid username-password pair\n", "", true, false,
       "redis auth failed"},
      {"client reports AUTH failed", "AUTH failed: WRONGPASS\n", "", false, false,
       "redis auth failed"},
      // The client's first words on standard error are the cause beside the exit status.
      {"server gone", std::unexpected(exitStatusError(1)), "Could not connect to Redis", false,
       false, "exit status 1: Could not connect to Redis"},
      {"exits saying nothing", std::unexpected(exitStatusError(1)), "", false, false,
       "exit status 1"},
      {"quick on an unexpected answer", "ERR unknown command\n", "", false, true, ""},
      {"full on an unexpected answer", "ERR unknown command\n", "", true, false,
       "redis status structure test failed"},
      {"full on truncated INFO", "# Server\r\nredis_ver", "", true, false,
       "redis status structure test failed"},
  };
  for (const Case& c : cases) {
    answer_ = c.answer;
    stderrLine_ = c.stderrLine;
    // No deadline is passed here, so these cases run with the default one.
    const auto [ok, message] = testRedisConnection(ctx_, "redis", c.full, local_);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
  // The deadline asked for is the client's.
  answer_ = fixture();
  EXPECT_TRUE(testRedisConnection(ctx_, "redis", false, local_, std::chrono::milliseconds(300)).ok);
  EXPECT_EQ(timeout_, std::chrono::milliseconds(300));
}

TEST_F(RedisConnectionTest, ClientMissing) {
  // Neither the clients nor docker can now be found or started.
  found_.clear();
  EXPECT_EQ(testRedisConnection(ctx_, "redis", false, local_),
            (TestOutcome{false, "redis-cli command does not exists on your server"}));
  EXPECT_EQ(testRedisConnection(ctx_, "keydb", true, local_),
            (TestOutcome{false, "keydb-cli command does not exists on your server"}));
  // Still empty after two calls: a failed lookup returns before anything is run.
  EXPECT_TRUE(program_.empty());
  // The container form does not look for the client here; a docker that is not there fails.
  EXPECT_EQ(testRedisConnection(ctx_, "redis", false, {"", "6379", "y", "c"}),
            (TestOutcome{false, "exec: not started"}));
  // Recorded by the runner although the start failed, which shows that the lookup was passed over.
  EXPECT_EQ(program_, "docker");
}

TEST_F(RedisConnectionTest, PasswordReachesOnlyTheEnvironment) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // One readable version line is enough for the full test; counters and keyspace may be missing.
  answer_ = "redis_version:7.0.15\n";
  EXPECT_TRUE(testRedisConnection(ctx_, "redis", true, local_).ok);
  EXPECT_EQ(program_, "redis-cli");
  EXPECT_THAT(args_, ElementsAre("-p", "6379", "--raw", "info"));
  EXPECT_EQ(env_, (Env{{"REDISCLI_AUTH", "s3cret"}}));
  EXPECT_TRUE(testRedisConnection(ctx_, "keydb", true, {"s3cret", "7000", "y", "kdb"}).ok);
  EXPECT_EQ(program_, "docker");
  EXPECT_THAT(args_, ElementsAre("exec", "-e", "REDISCLI_AUTH", "kdb", "keydb-cli", "-p", "7000",
                                 "--raw", "info"));
  // The variable is set for the docker process itself; the bare -e in its arguments hands it on to
  // the client.
  EXPECT_EQ(env_, (Env{{"REDISCLI_AUTH", "s3cret"}}));
}

// The one run of a real child: a stand-in client script, started by its path, whose
// environment, standard error and deadline are the real ones.
TEST(RedisClientProcess, EnvironmentStderrAndDeadline) {
  testing::TempDir bin;
  CollectionContext ctx = realCollectionContext();
  ctx.findCommand = testing::commandsWhere([](std::string_view) { return true; });
  ctx.runCommand = [&bin](std::string_view program, const std::vector<std::string>& args,
                          const ExecOptions& options) {
    // The bare program name becomes a path inside bin, so a real redis-cli installed on the
    // machine is never the one started.
    return executeCommand(bin.file(program), args, options);
  };
  const RedisConfig local{"s3cret", "6379", "n", ""};
  // Writes over the same file each time, so the next run uses the new body.
  const auto client = [&bin](const std::string& body) {
    testing::writeScript(bin.path() / "redis-cli", body);
  };

  const std::string record = bin.file("record");
  // The script writes its arguments one per line, appends the password as its own environment
  // shows it, and then prints a version line so that the full test passes.
  client("printf '%s\\n' \"$@\" > '" + record + "'; echo \"auth=$REDISCLI_AUTH\" >> '" + record +
         "'; echo redis_version:7.0.15\n");
  EXPECT_EQ(testRedisConnection(ctx, "redis", true, local), (TestOutcome{true, ""}));
  // The password appears in the auth line alone; the four lines before it are all the arguments
  // there were.
  EXPECT_EQ(testing::readFile(record), "-p\n6379\n--raw\ninfo\nauth=s3cret\n");

  // The first line on standard error that is not blank, beside the exit status.
  client(
      "printf '\\n  Could not connect to Redis at 127.0.0.1:6390: Connection refused\\r\\nmore\\n' "
      ">&2; exit 1\n");
  // The script prints an empty line, then the message with leading blanks and a carriage return,
  // then "more". Only the message is left, trimmed at both ends.
  EXPECT_EQ(testRedisConnection(ctx, "redis", true, local),
            (TestOutcome{false,
                         "exit status 1: Could not connect to Redis at 127.0.0.1:6390: Connection "
                         "refused"}));

  // A client that never answers is killed at the deadline.
  client("/bin/sleep 30 & wait\n");
  // A steady clock, so a change of the system time during the run cannot upset the measurement.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testRedisConnection(ctx, "redis", false, local, std::chrono::milliseconds(300)),
            (TestOutcome{false, "signal: killed"}));
  // The sleep is a child of the script and inherits its output, so it can hold the pipe open after
  // the script is killed. A runner that waited for the pipe to close would take 30 seconds; the
  // bound of 10 tells the two apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// One pass's counter processing at a fixed clock (1,700,000,000) in a temporary home.
class RedisCounters : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;
  void SetUp() override {
    // The passes write their baseline here; scoped_ is already built when SetUp runs, so this path
    // belongs to the temporary home.
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    drainSendDataLog();
  }
  void TearDown() override { drainSendDataLog(); }
  // Asks redisStorageFile for the name, so the tests follow the code under test if the file is
  // renamed.
  static std::string storagePath(std::string_view name) {
    return integrationStoragePath(redisStorageFile(name).fileName);
  }
  // The exact text of a stored baseline, used both to plant one and to compare the file
  // afterwards, so key order and the final line feed matter.
  static std::string storage(const std::string& reads, const std::string& writes,
                             const std::string& cpu, const std::string& time) {
    return "total_reads_processed=" + reads + "\ntotal_writes_processed=" + writes +
           "\nused_cpu_user=" + cpu + "\nlast_update_timestamp=" + time + "\n";
  }
  // Only the three counters vary; the keyspace is fixed at 5 and 7 keys, hence the total of 12 in
  // the tests.
  static std::string info(const std::string& reads, const std::string& writes,
                          const std::string& cpu) {
    return "# Server\r\nredis_version:7.0.15\r\n# Stats\r\ntotal_reads_processed:" + reads +
           "\r\ntotal_writes_processed:" + writes + "\r\n# CPU\r\nused_cpu_user:" + cpu +
           "\r\n# Keyspace\r\ndb0:keys=5,expires=1,avg_ttl=0\r\ndb3:keys=7,expires=0,avg_ttl=0\r\n";
  }
  // Reading the messages also takes them away, so each check sees those of its own pass only.
  static std::vector<std::string> messages() { return testing::drainLoggedMessages(1050u); }
  // A default record with nothing but the mark set. Comparing whole records with it shows that a
  // skipped pass carries no version, counters or keys.
  static Redis skipped() {
    Redis r;
    r.Skip = true;
    return r;
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  const CollectionContext ctx_ = testing::contextAt(kNow);
};

TEST_F(RedisCounters, RatesFromTheStoredBaseline) {
  const std::string earlier = std::to_string(kNow - 60);
  testing::writeFile(storagePath("redis"), storage("100", "40", "1.5", earlier));
  // Over 60 seconds the reads rise by 300, which is 5 a second, the writes by 59, which is cut to
  // 0, and the CPU time by about 0.15, which is about 0.0025 a second.
  const auto [r, error] = parseRedisStubStats(ctx_, info("400", "99", "1.65"), "redis");
  EXPECT_FALSE(error);
  EXPECT_FALSE(r.Skip);
  EXPECT_EQ(member(r, "r_per_sec"), "5");
  EXPECT_EQ(member(r, "w_per_sec"), "0");  // 59 in 60 s
  EXPECT_EQ(member(r, "ucpu_per_sec"), formatCapitalScientific((1.65 - 1.5) / 60));
  // Checks the size of the number apart from the formula above, which would share an error in
  // formatCapitalScientific.
  EXPECT_THAT(member(r, "ucpu_per_sec"), HasSubstr("E-03"));
  EXPECT_EQ(member(r, "total_keys"), "12");
  EXPECT_EQ(r.Keys, (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(member(r, "redis_version"), "7.0.15");
  EXPECT_THAT(messages(), IsEmpty());
  // The counters just read and the time of this pass become the baseline of the next one.
  EXPECT_EQ(testing::readFile(storagePath("redis")),
            storage("400", "99", "1.65", std::to_string(kNow)));

  // KeyDB keeps its own baseline.
  EXPECT_FALSE(std::filesystem::exists(storagePath("keydb")));
  // Stored counters of "0" are usable as long as the stored time is set; it is the time "0" that
  // marks a file fresh from setup.
  testing::writeFile(storagePath("keydb"), storage("0", "0", "0", earlier));
  const auto [k, kerror] = parseRedisStubStats(ctx_, info("160", "100", "2"), "keydb");
  // 160 / 60 is cut to 2, and the 100 writes below to 1.
  EXPECT_EQ(member(k, "r_per_sec"), "2");
  EXPECT_EQ(member(k, "w_per_sec"), "1");
  EXPECT_EQ(member(k, "ucpu_per_sec"), formatCapitalScientific(2.0 / 60));
  // The KeyDB pass has left the Redis baseline as it was.
  EXPECT_EQ(testing::readFile(storagePath("redis")),
            storage("400", "99", "1.65", std::to_string(kNow)));
}

TEST_F(RedisCounters, UnusableBaselineIsReplacedAndSkipped) {
  const std::string skipMsg = "Skipping redis sequence to prevent false incidents";
  const std::string now = std::to_string(kNow);
  const std::string earlier = std::to_string(kNow - 60);
  struct Case {
    std::string name, stored, info;
    std::vector<std::string> messages;
  };
  // An elapsed time of zero or less cannot give a rate, hence the same-second and set-back cases.
  // The test for an unset time is on the text "0": "00" gets past it, still ends in a skip, but
  // logs nothing. A value that does not parse logs its own message in place of the general one.
  const std::vector<Case> cases{
      {"after setup", storage("0", "0", "0", "0"), info("10", "5", "0.5"), {skipMsg}},
      {"stored value empty", storage("", "4", "0.1", earlier), info("10", "5", "0.5"), {skipMsg}},
      // Debatable but documented: an idle server's counter still at "0" keeps skipping.
      {"counter still zero", storage("1", "1", "0.1", earlier), info("10", "0", "0.5"), {skipMsg}},
      {"same second", storage("1", "1", "0.1", now), info("10", "5", "0.5"), {skipMsg}},
      {"clock set back",
       storage("1", "1", "0.1", std::to_string(kNow + 30)),
       info("10", "5", "0.5"),
       {skipMsg}},
      {"stored time written 00", storage("1", "1", "0.1", "00"), info("10", "5", "0.5"), {}},
      {"stored reads not a number",
       storage("1x", "1", "0.1", earlier),
       info("10", "5", "0.5"),
       {"Unable to convert redis storage param to int: parsing \"1x\": invalid syntax"}},
      {"stored cpu not a number",
       storage("1", "1", "cpu", earlier),
       info("10", "5", "0.5"),
       {"Unable to convert redis storage param to int: parsing \"cpu\": invalid syntax"}},
      {"stored time not a number",
       storage("1", "1", "0.1", "soon"),
       info("10", "5", "0.5"),
       {"Unable to convert redis param to int: parsing \"soon\": invalid syntax"}},
      {"server counter missing",
       storage("1", "1", "0.1", earlier),
       "redis_version:7.0.15\r\ntotal_writes_processed:5\r\nused_cpu_user:0.5\r\n",
       {"Unable to convert redis param to int: parsing \"\": invalid syntax"}},
  };
  for (const Case& c : cases) {
    // Planted again for each case, because the pass before it has replaced the file.
    testing::writeFile(storagePath("redis"), c.stored);
    const auto [r, error] = parseRedisStubStats(ctx_, c.info, "redis");
    // A bad baseline is no error for the caller: the record is only marked as skipped.
    EXPECT_FALSE(error) << c.name;
    EXPECT_EQ(r, skipped()) << c.name;
    EXPECT_EQ(messages(), c.messages) << c.name;
    // A counter the server did not print is stored as empty text, so the next pass meets the
    // "stored value empty" case and skips as well.
    const std::string newReads = c.info.find("total_reads") == std::string::npos ? "" : "10";
    // Whatever was wrong with the old baseline, the new one is written in full, so one bad file
    // costs one pass when the server's counters are usable.
    EXPECT_EQ(testing::readFile(storagePath("redis")),
              storage(newReads, c.name == "counter still zero" ? "0" : "5", "0.5", now))
        << c.name;
  }
}

TEST_F(RedisCounters, MissingOrUnwritableStorage) {
  // Recreated with "0" everywhere and used at once: this pass is the first.
  const auto [first, error] = parseRedisStubStats(ctx_, info("10", "5", "0.5"), "keydb");
  EXPECT_FALSE(error);
  EXPECT_EQ(first, skipped());
  EXPECT_THAT(messages(), ElementsAre("Skipping keydb sequence to prevent false incidents"));
  // The zeros of the recreated file are already replaced by this pass's counters, so the next pass
  // can work out rates.
  EXPECT_EQ(testing::readFile(storagePath("keydb")),
            storage("10", "5", "0.5", std::to_string(kNow)));

  // A file where the storage directory belongs: nothing can be read or recreated.
  testing::blockDirectory(scoped_.s().localStoragePath);
  const auto [gone, goneError] = parseRedisStubStats(ctx_, info("10", "5", "0.5"), "redis");
  // The record is marked as skipped beside the error, so a caller that looks only at the record
  // still sends no false rates.
  EXPECT_EQ(gone, skipped());
  // Guards the dereference of the error on the next line.
  ASSERT_TRUE(goneError);
  EXPECT_EQ(goneError->message, "unable to parse redis storage file");
}

}  // namespace
}  // namespace corvanel
