// The integrations' config and storage files (reader rules, writer, the two storage-reader
// variants) and the counter baseline rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/counter_baseline.h"
#include "integrations/integration_files.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Exercises the key=value files that hold an integration's config and its stored counters, then
// the baseline rule built on the storage file. A descriptor names the keys in order, and values
// travel as a plain list in that same order, so position alone ties a value to its key. The
// fixture supplies the directories and starts with an empty send-data log. The tests write, read
// back, and compare exact bytes, modes and messages. Draining the log empties it, so each check on
// it sees only what was logged since the previous drain.
constexpr std::string_view kMysqlKeys[] = {"host", "port", "user", "password"};
constexpr IntegrationFile kMysqlConfig{"mysql_integration.conf", kMysqlKeys};
constexpr std::string_view kNginxStorageKeys[] = {"last_update_timestamp", "accepted", "handled",
                                                  "requests"};
constexpr IntegrationFile kNginxStorage{"nginx_integration", kNginxStorageKeys};

// The log sink and the send-data log outlive a fixture object, so both are reset on the way in and
// out. An entry left by one test would otherwise break the exact-match log checks of the next.
class IntegrationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scoped_.home().path() / "integrations");
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    setLogSink([](std::string_view) {});
    drainSendDataLog();
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }
  std::string configPath() const { return integrationConfigPath(kMysqlConfig.fileName); }
  std::string storagePath() const { return integrationStoragePath(kNginxStorage.fileName); }
  // A regular file in the directory's place makes opens below it fail with "not a directory",
  // whichever user runs the tests.
  void blockStorageDirectory() { testing::blockDirectory(scoped_.s().localStoragePath); }

  testing::ScopedSettings scoped_;
};

TEST_F(IntegrationFiles, WriterLinesModesAndReplacement) {
  ASSERT_TRUE(writeIntegrationConfig(kMysqlConfig, {"127.0.0.1", "3306", "monitor", "longsecret"}));
  EXPECT_EQ(configPath(), scoped_.home().file("integrations/mysql_integration.conf"));
  EXPECT_EQ(testing::readFile(configPath()),
            "host=127.0.0.1\nport=3306\nuser=monitor\npassword=longsecret\n");
  // The config holds a password, hence owner-only access; the storage file further down holds just
  // counters and is 0644.
  EXPECT_EQ(testing::fileMode(configPath()), 0600u);
  ::chmod(configPath().c_str(), 0644);
  // The mode was loosened to 0644 just before, so 0600 afterwards can only come from this second
  // write.
  ASSERT_TRUE(writeIntegrationConfig(kMysqlConfig, {"h", "1", "u", "p"}));
  EXPECT_EQ(testing::readFile(configPath()), "host=h\nport=1\nuser=u\npassword=p\n");
  EXPECT_EQ(testing::fileMode(configPath()), 0600u);  // every rewrite, not only creation

  ASSERT_TRUE(writeIntegrationStorage(kNginxStorage, {"0", "0", "0", "0"}));
  // Joined without a separator: localStoragePath brings its own trailing slash.
  EXPECT_EQ(storagePath(), scoped_.s().localStoragePath + "nginx_integration");
  EXPECT_EQ(testing::readFile(storagePath()),
            "last_update_timestamp=0\naccepted=0\nhandled=0\nrequests=0\n");
  EXPECT_EQ(testing::fileMode(storagePath()), 0644u);

  // A value the reader would cut is refused and the old file stays whole.
  const auto refused = writeIntegrationConfig(kMysqlConfig, {"h", "1", "u", "pa=ss"});
  // The reader ends a value at a second "=", so "pa=ss" would come back as "pa".
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "value of password contains \"=\", which the file cannot hold");
  EXPECT_EQ(testing::readFile(configPath()), "host=h\nport=1\nuser=u\npassword=p\n");
  // One value for four keys: a list that does not match the key count is refused.
  EXPECT_FALSE(writeIntegrationConfig(kMysqlConfig, {"only one"}).has_value());
  // No leftovers of the temporary files.
  for (const auto& e :
       std::filesystem::directory_iterator(scoped_.home().path() / "integrations")) {
    EXPECT_EQ(e.path().filename(), "mysql_integration.conf");
  }
}

TEST_F(IntegrationFiles, ReaderRules) {
  // Nothing has been written yet, so this is the absent-file answer.
  EXPECT_EQ(readIntegrationConfig(kMysqlConfig).error().message, "missing");
  testing::writeFile(configPath(),
                     "# a comment with host=evil\n"
                     "HOST=db.local\n"
                     "port =3306\n"
                     "user= monitor\n"
                     "password=se=cret\n"
                     "unknown=1\n"
                     "no equals sign\n");
  auto v = readIntegrationConfig(kMysqlConfig);
  ASSERT_TRUE(v.has_value());
  // Keys match whatever their case and with blanks around them trimmed ("HOST", "port "), while a
  // value keeps its leading blank (" monitor"). "se=cret" is cut to "se". The comment line, the
  // unknown key and the line without "=" leave no trace.
  EXPECT_THAT(*v, ElementsAre("db.local", "3306", " monitor", "se"));

  testing::writeFile(configPath(), "host=a\nhost=b#c\npassword=x#y=z\n");
  // The later host line wins, and "#" ends a value anywhere in the line: "b#c" gives "b", "x#y=z"
  // gives "x". Keys the file lacks come back empty, not as an error.
  EXPECT_THAT(*readIntegrationConfig(kMysqlConfig), ElementsAre("b", "", "", "x"));

  // A line longer than the reader takes ends the reading; what came before stands.
  testing::writeFile(configPath(), "host=h\nuser=" + std::string(65536, 'u') + "\npassword=p\n");
  // The overlong user value is dropped whole, not truncated, and password is lost because it comes
  // after it. The read still counts as a success.
  EXPECT_THAT(*readIntegrationConfig(kMysqlConfig), ElementsAre("h", "", "", ""));

  // Empty file: set up, all values empty.
  testing::writeFile(configPath(), "");
  EXPECT_THAT(*readIntegrationConfig(kMysqlConfig), ElementsAre("", "", "", ""));
  // A directory in the file's place is no config: refused, as anything but a regular file is.
  std::filesystem::remove(configPath());
  std::filesystem::create_directory(configPath());
  auto directory = readIntegrationConfig(kMysqlConfig);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message, "open " + configPath() + ": refused, not a regular file");
}

// Only a file that is not there makes an integration "not set up"; one that is there but cannot
// be used is another failure, which the pass and `check` report instead of skipping.
TEST_F(IntegrationFiles, OnlyAnAbsentConfigIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"no file", [] {}, ErrorKind::Missing},
      {"a link to nothing", [&] { std::filesystem::create_symlink("/nonexistent", configPath()); },
       ErrorKind::Missing},
      {"a directory", [&] { std::filesystem::create_directory(configPath()); }, ErrorKind::Other},
      {"writable by others",
       [&] {
         // The content is valid, so the 0666 mode alone causes the refusal.
         testing::writeFile(configPath(), "host=h\n");
         ::chmod(configPath().c_str(), 0666);
       },
       ErrorKind::Other},
  };
  for (const Case& c : cases) {
    // Clears whatever the previous case planted; for a link, remove_all deletes the link itself.
    std::filesystem::remove_all(configPath());
    c.plant();
    const auto read = readIntegrationConfig(kMysqlConfig);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name << ": " << read.error().message;
    // Checked in both directions: the text "missing" appears exactly when the kind is Missing.
    EXPECT_EQ(read.error().message == "missing", c.kind == ErrorKind::Missing) << c.name;
  }
}

// A missing storage file is created with the initial values, and those values are returned, in
// both variants. They differ only in whether the absence is also reported as an error.
TEST_F(IntegrationFiles, StorageReaderVariants) {
  const FieldValues initial{"0", "0", "0", "0"};
  const StorageRead missing =
      readIntegrationStorage(kNginxStorage, initial, MissingStorage::ReportMissing);
  EXPECT_EQ(missing.values, initial);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->message, "missing");
  EXPECT_EQ(missing.error->kind, ErrorKind::Missing);
  // The file now exists despite the reported error, so a following read finds it.
  EXPECT_EQ(testing::readFile(storagePath()),
            "last_update_timestamp=0\naccepted=0\nhandled=0\nrequests=0\n");

  ASSERT_TRUE(writeIntegrationStorage(kNginxStorage, {"1700000000", "5", "5", "7"}));
  const StorageRead present =
      readIntegrationStorage(kNginxStorage, initial, MissingStorage::ReportMissing);
  EXPECT_THAT(present.values, ElementsAre("1700000000", "5", "5", "7"));
  EXPECT_FALSE(present.error.has_value());

  std::filesystem::remove(storagePath());
  const StorageRead proceed =
      readIntegrationStorage(kNginxStorage, initial, MissingStorage::Proceed);
  EXPECT_EQ(proceed.values, initial);
  EXPECT_FALSE(proceed.error.has_value());

  // The storage directory is gone (`start` removes it): made again, 0755.
  std::filesystem::remove_all(scoped_.s().localStoragePath);
  const StorageRead recreated =
      readIntegrationStorage(kNginxStorage, initial, MissingStorage::ReportMissing);
  EXPECT_EQ(recreated.values, initial);
  ASSERT_TRUE(recreated.error.has_value());
  EXPECT_EQ(recreated.error->message, "missing");
  EXPECT_EQ(testing::fileMode(scoped_.s().localStoragePath), 0755u);
  EXPECT_EQ(testing::readFile(storagePath()),
            "last_update_timestamp=0\naccepted=0\nhandled=0\nrequests=0\n");

  // A file in the directory's place: nothing can be recreated.
  blockStorageDirectory();
  const StorageRead failed =
      readIntegrationStorage(kNginxStorage, initial, MissingStorage::Proceed);
  // No initial values here, unlike the missing-file case, and Proceed does not hide the error: it
  // tolerates absence, not a failed write.
  EXPECT_TRUE(failed.values.empty());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_THAT(failed.error->message, StartsWith("could not update storage file: open "));
  EXPECT_THAT(failed.error->message, EndsWith(": not a directory"));
}

TEST_F(IntegrationFiles, CounterBaseline) {
  // 1055 becomes the TypeId of each entry this baseline logs.
  const CounterBaseline nginx{"nginx", 1055, kNginxStorage, /*diffErrorOnZeroTime=*/true};
  // Same order as the storage keys: the time first, then accepted, handled and requests.
  const FieldValues row{"1700000060", "65", "65", "127"};

  // A normal pass: the new baseline is stored, the interval comes back.
  auto seconds = advanceCounterBaseline(nginx, row, 1'700'000'000, 1'700'000'060);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_EQ(*seconds, 60.0);
  // (65 - 5) / 60 seconds = 1 per second.
  EXPECT_EQ(counterRate(5, 65, *seconds), 1.0);
  EXPECT_EQ(testing::readFile(storagePath()),
            "last_update_timestamp=1700000060\naccepted=65\nhandled=65\nrequests=127\n");
  EXPECT_TRUE(drainSendDataLog().empty());

  // Same second, or a clock set back: no rate, but the baseline moves on.
  for (const std::int64_t now : {1'700'000'060, 1'699'999'000}) {
    // With the old file gone, its existence after the call proves a fresh write. The two intervals
    // are 0 and -1060 seconds.
    std::filesystem::remove(storagePath());
    EXPECT_FALSE(advanceCounterBaseline(nginx, row, 1'700'000'060, now).has_value());
    EXPECT_TRUE(std::filesystem::exists(storagePath()));
    EXPECT_THAT(
        drainSendDataLog(),
        ElementsAre(SendDataLog{1055, "Skipping nginx sequence to prevent false incidents"}));
  }

  // A stored time of 0 with diffErrorOnZeroTime set yields no interval and its own message,
  // although 1700000060 - 0 is positive.
  EXPECT_FALSE(advanceCounterBaseline(nginx, row, 0, 1'700'000'060).has_value());
  EXPECT_THAT(drainSendDataLog(), ElementsAre(SendDataLog{1055, "nginx diff error"}));
  // Without that rule a zero time is just a long interval.
  const CounterBaseline fpm{"fpm", 1045, kNginxStorage};
  // 60 - 0 = 60; a result without a value would compare unequal.
  EXPECT_EQ(advanceCounterBaseline(fpm, row, 0, 60), 60.0);

  restartCounterBaseline(nginx, row, skipSequenceMessage("nginx"));
  EXPECT_THAT(drainSendDataLog(),
              ElementsAre(SendDataLog{1055, "Skipping nginx sequence to prevent false incidents"}));

  blockStorageDirectory();
  // From 1 to 2 is a valid one-second interval, so the blocked storage alone withholds the result:
  // no rate is given when the new baseline could not be stored.
  EXPECT_FALSE(advanceCounterBaseline(nginx, row, 1, 2).has_value());
  const auto logged = drainSendDataLog();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].TypeId, 1055u);
  EXPECT_THAT(logged[0].Message, StartsWith("Unable to update nginx storage file: open "));
  EXPECT_THAT(logged[0].Message, EndsWith(": not a directory"));

  EXPECT_EQ(counterRate(0, 1, 0), 0.0);  // never Inf or NaN into a record
  // (4 - 10) / 2 = -3: a counter that fell gives a negative rate, not one clamped to zero.
  EXPECT_EQ(counterRate(10, 4, 2), -3.0);
}

}  // namespace
}  // namespace corvanel
