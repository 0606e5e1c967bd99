// The MySQL collector's pieces that need no server: the port check, the reading of the account's
// grants, rows as the server's text becomes them, and one pass's statistics over fake statement
// results against a stored baseline (the real server is exercised in mysql_server_test.cpp).
#include "integrations/mysql/mysql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/send_data_log.h"
#include "integrations/mysql/privileges.h"
#include "support/logged_messages.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MysqlPort, OnlyDigitsInRange) {
  struct Case {
    std::string text;
    std::optional<unsigned> want;
  };
  const std::vector<Case> cases{
      {"3306", 3306}, {"1", 1},   {"65535", 65535}, {"03306", 3306},      {"33o6", {}},
      {"", {}},       {"0", {}},  {"65536", {}},    {"+3306", {}},        {" 3306", {}},
      {"3306 ", {}},  {"-1", {}}, {"99999", {}},    {"000000003306", {}}, {"3306/tcp", {}},
  };
  for (const Case& c : cases) {
    const auto port = parseMysqlPort(c.text);
    if (c.want) {
      ASSERT_TRUE(port) << c.text << ": " << port.error().message;
      EXPECT_EQ(*port, *c.want) << c.text;
    } else {
      ASSERT_FALSE(port) << c.text;
      EXPECT_EQ(port.error().message,
                "invalid port \"" + c.text + "\": expected a number from 1 to 65535");
    }
  }
}

TEST(MysqlPrivileges, OnlyAGlobalGrantOfProcessOrAllCounts) {
  struct Case {
    std::vector<std::string> grants;
    bool process;
  };
  const std::vector<Case> cases{
      {{"GRANT USAGE ON *.* TO `u`@`%`"}, false},
      {{"GRANT SELECT, PROCESS ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*AB'"}, true},
      {{"GRANT ALL PRIVILEGES ON *.* TO `u`@`h` WITH GRANT OPTION"}, true},
      // On one database, or inside another word: not the global privilege.
      {{"GRANT USAGE ON *.* TO `u`@`%`", "GRANT ALL PRIVILEGES ON `app`.* TO `u`@`%`"}, false},
      {{"GRANT SELECT ON `PROCESS`.* TO `u`@`%`", "GRANT `PROCESS` TO `u`@`%`"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mysqlGrantsInclude(c.grants, "PROCESS"), c.process)
        << (c.grants.empty() ? "" : c.grants.back());
  }
  // The account as CURRENT_USER() names it; a backtick or "@" in the name stays in it.
  EXPECT_EQ(mysqlAccountText("mon@127.0.0.1"), "`mon`@`127.0.0.1`");
  EXPECT_EQ(mysqlAccountText("a@b`c@%"), "`a@b``c`@`%`");
}

TEST(MysqlRows, LowerCasedNullsLeftOut) {
  MysqlTable t;
  t.columns = {"Id", "User", "db", "Info"};
  t.rows = {{"7", "Monitor", std::nullopt, "SELECT * FROM T WHERE A='ÄÖ X'"},
            {"8", std::nullopt, "Shop", std::nullopt}};
  EXPECT_THAT(mysqlRows(t), ElementsAre(MysqlRow{{"id", "7"},
                                                 {"user", "monitor"},
                                                 {"info", "select * from t where a='äö x'"}},
                                        MysqlRow{{"id", "8"}, {"db", "shop"}}));
  EXPECT_THAT(mysqlRows(MysqlTable{{"Value"}, {}}), IsEmpty());
}

// Statement text to the rows a fake server answers; anything else has no rows (a failed
// statement gives none either).
using Answers = std::map<std::string, std::vector<MysqlRow>>;

MysqlStatementRunner fakeServer(const Answers& answers, std::vector<std::string>* ran = nullptr) {
  return [answers, ran](std::string_view sql) {
    if (ran != nullptr) ran->emplace_back(sql);
    const auto it = answers.find(std::string(sql));
    return it == answers.end() ? std::vector<MysqlRow>{} : it->second;
  };
}

std::vector<MysqlRow> value(const std::string& v) {
  return {MysqlRow{{"variable_name", "x"}, {"value", v}}};
}

const std::string kQueries = "SHOW GLOBAL STATUS LIKE 'Queries';";

Answers statusAnswers(const std::string& queries) {
  Answers a{
      {"SHOW STATUS LIKE 'Threads_connected';", value("3")},
      {"SHOW STATUS WHERE `variable_name` = 'Max_used_connections';", value("9")},
      {"SHOW VARIABLES LIKE 'have_query_cache';", value("yes")},
      {"SHOW GLOBAL STATUS LIKE 'Com_select';", value("120")},
      {"SHOW GLOBAL STATUS LIKE 'Com_delete';", value("4")},
      {"SHOW GLOBAL STATUS LIKE 'Questions';", value("99.5000000000000000")},
  };
  if (!queries.empty()) a[kQueries] = value(queries);
  return a;
}

// One pass's statistics at a fixed clock (1,700,000,000) in a temporary home.
class MysqlCounters : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'700'000'000;
  void SetUp() override {
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    drainSendDataLog();
  }
  void TearDown() override { drainSendDataLog(); }
  std::string storagePath() const { return integrationStoragePath(mysqlIntegrationStorageFile); }
  std::string stored() const { return testing::readFile(storagePath()); }
  static std::string storage(const std::string& query, const std::string& time) {
    return "query=" + query + "\nlast_update_timestamp=" + time + "\n";
  }
  static std::vector<std::string> messages() { return testing::drainLoggedMessages(1060u); }
  // A pass over the store as the file holds it.
  Mysql run(const std::string& storeText, const Answers& onA, const Answers& onB = {}) {
    testing::writeFile(storagePath(), storeText);
    const auto s = parseMysqlStorageFile();
    EXPECT_TRUE(s);
    return readMysqlStatistics(s.value_or(MysqlStorage{}), fakeServer(onA), fakeServer(onB), kNow);
  }
  static Mysql skipped() {
    Mysql m;
    m.Skip = true;
    return m;
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
};

TEST_F(MysqlCounters, QueriesPerSecondFromTheStoredBaseline) {
  struct Case {
    std::string name, storedQuery, current, want;
    std::int64_t age;
  };
  const std::vector<Case> cases{
      {"6000 over a minute", "1000", "7000", "100.00", 60},
      {"rounded to two decimals", "0", "200", "2.67", 75},  // 2.666...
      {"unchanged", "500", "500", "0", 60},
      {"restart lowered the counter", "90000", "12", "0", 60},
      {"far apart", "1", "9223372036854775807", "153722867280912928.00", 60},
  };
  for (const Case& c : cases) {
    const Mysql m =
        run(storage(c.storedQuery, std::to_string(kNow - c.age)), statusAnswers(c.current));
    EXPECT_FALSE(m.Skip) << c.name;
    EXPECT_EQ(m.Query, c.want) << c.name;
    EXPECT_THAT(messages(), IsEmpty()) << c.name;
    EXPECT_EQ(stored(), storage(c.current, std::to_string(kNow))) << c.name;
  }
}

TEST_F(MysqlCounters, StatusFieldsAndProcessListAsReturned) {
  Answers onB{{"show processlist;",
               {MysqlRow{{"id", "5"},
                         {"user", "system user"},
                         {"host", ""},
                         {"command", "daemon"},
                         {"time", "0"},
                         {"state", "innodb purge coordinator"}},
                MysqlRow{{"id", "12"},
                         {"user", "mon"},
                         {"host", "localhost:41234"},
                         {"db", "information_schema"},
                         {"command", "query"},
                         {"time", "0"},
                         {"state", "init"},
                         {"info", "show processlist"},
                         {"progress", "0.000"}},
                MysqlRow{{"id", "13"}, {"user", "app"}, {"command", "sleep"}}}}};
  Mysql want;
  want.ThreadsCount = "3";
  want.MaxUsedConnections = "9";
  want.HaveQueryCache = "yes";
  want.ComSelect = "120";
  want.ComDelete = "4";
  want.Questions = "99.5000000000000000";  // kept as the server wrote it
  want.Query = "1.00";
  want.ProcessLists = std::vector<MysqlProcessList>{
      {"5", "system user", "", "", "daemon", "0", "innodb purge coordinator", ""},
      {"12", "mon", "localhost:41234", "information_schema", "query", "0", "init",
       "show processlist"},
      {"13", "app", "", "", "sleep", "", "", ""},
  };
  EXPECT_EQ(run(storage("100", std::to_string(kNow - 10)), statusAnswers("110"), onB), want);
  EXPECT_THAT(messages(), IsEmpty());

  // Statements that fail (no rows) leave their fields empty and the list null; no skip.
  Mysql bare;
  bare.Query = "0";
  EXPECT_EQ(run(storage("100", std::to_string(kNow - 10)), {{kQueries, value("100")}}), bare);
  // A first row without a `value` column counts as none.
  EXPECT_EQ(run(storage("100", std::to_string(kNow - 10)),
                {{kQueries, value("100")},
                 {"SHOW STATUS LIKE 'Threads_connected';", {MysqlRow{{"other", "3"}}}}}),
            bare);
}

TEST_F(MysqlCounters, UnusableBaselineIsReplacedAndSkipped) {
  const std::string skipMsg = "Skipping mysql sequence to prevent false incidents";
  const std::string conv = "Unable to convert mysql param to int: ";
  const std::string now = std::to_string(kNow);
  struct Case {
    std::string name, storage;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases{
      {"after setup", storage("0", "0"), {skipMsg}},
      {"query empty", storage("", "1699999000"), {skipMsg}},
      {"time empty", storage("5", ""), {skipMsg}},
      {"file without keys", "other=1\n", {skipMsg}},
      {"same second", storage("5", now), {skipMsg}},
      {"clock set back", storage("5", std::to_string(kNow + 30)), {skipMsg}},
      {"time written 00", storage("5", "00"), {}},
      {"query not an integer",
       storage("5x", "1699999000"),
       {conv + "parsing \"5x\": invalid syntax", skipMsg}},
      {"time not an integer",
       storage("5", "yesterday"),
       {conv + "parsing \"yesterday\": invalid syntax", skipMsg}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.storage, statusAnswers("700")), skipped()) << c.name;
    EXPECT_EQ(messages(), c.messages) << c.name;
    // The next pass measures from this one.
    EXPECT_EQ(stored(), storage("700", now)) << c.name;
  }
}

TEST_F(MysqlCounters, UnreadableCounterKeepsTheBaseline) {
  // No reading: the stored values stand, so the difference is 0 and the rate "0".
  Mysql m = run(storage("500", "1699999000"), statusAnswers(""));
  EXPECT_FALSE(m.Skip);
  EXPECT_EQ(m.Query, "0");
  EXPECT_EQ(stored(), storage("500", "1699999000"));
  EXPECT_THAT(messages(), IsEmpty());

  // Right after setup there is nothing to keep: the store stays at its initial values.
  EXPECT_EQ(run(storage("0", "0"), statusAnswers("")), skipped());
  EXPECT_EQ(stored(), storage("0", "0"));
  EXPECT_THAT(messages(), ElementsAre("Skipping mysql sequence to prevent false incidents"));
}

TEST_F(MysqlCounters, MissingStoreIsRecreatedAndTheFirstPassSkips) {
  std::filesystem::remove(storagePath());
  const auto s = parseMysqlStorageFile();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Query, "0");
  EXPECT_EQ(s->LastUpdateTimestamp, "0");
  EXPECT_EQ(stored(), storage("0", "0"));
  EXPECT_EQ(readMysqlStatistics(*s, fakeServer(statusAnswers("42")), fakeServer({}), kNow),
            skipped());
  EXPECT_EQ(stored(), storage("42", std::to_string(kNow)));
  EXPECT_THAT(messages(), ElementsAre("Skipping mysql sequence to prevent false incidents"));
}

TEST_F(MysqlCounters, StoreThatCannotBeWrittenSkips) {
  testing::writeFile(storagePath(), storage("100", "1699999000"));
  const auto s = parseMysqlStorageFile();
  ASSERT_TRUE(s);
  testing::blockDirectory(scoped_.s().localStoragePath);
  EXPECT_EQ(readMysqlStatistics(*s, fakeServer(statusAnswers("160")), fakeServer({}), kNow),
            skipped());
  const auto m = messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0], ::testing::StartsWith("Unable to update mysql storage file: "));
}

}  // namespace
}  // namespace corvanel
