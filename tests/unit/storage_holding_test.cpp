// Storage files held by the daemon: the file is replaced at most once per interval (an injected
// clock) and at the end, the newest baseline is read from memory meanwhile, and a file another
// process replaced or removed wins over what was held.
#include "integrations/storage_holding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "integrations/integration_files.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::readFile;

constexpr std::string_view kKeys[] = {"last_update_timestamp", "accepted"};
constexpr IntegrationFile kStorage{"nginx_integration", kKeys};

std::string text(std::string_view time, std::string_view accepted) {
  return "last_update_timestamp=" + std::string(time) + "\naccepted=" + std::string(accepted) +
         "\n";
}

class StorageHolding : public ::testing::Test {
 protected:
  void SetUp() override {
    holdStorageWrites(minutes(10), [this] { return now_; });
  }
  void TearDown() override { holdStorageWrites(steady_clock::duration::zero()); }

  std::string path() const { return integrationStoragePath(kStorage.fileName); }
  FieldValues read() const {
    return readIntegrationStorage(kStorage, {"0", "0"}, MissingStorage::Proceed).values;
  }
  void write(std::string_view time, std::string_view accepted) {
    ASSERT_TRUE(writeIntegrationStorage(kStorage, {std::string(time), std::string(accepted)}));
  }

  testing::ScopedSettings scoped_;
  steady_clock::time_point now_{hours(1)};
};

TEST_F(StorageHolding, TheFileIsReplacedOncePerIntervalAndAtTheEnd) {
  write("100", "1");  // the first write goes to disk (and makes the directory)
  EXPECT_EQ(readFile(path()), text("100", "1"));
  EXPECT_EQ(testing::fileMode(path()), 0644u);

  now_ += minutes(1);
  write("160", "2");
  now_ += seconds(539);
  write("699", "3");
  EXPECT_EQ(readFile(path()), text("100", "1"));
  EXPECT_THAT(read(), ElementsAre("699", "3"));  // the pass sees the newest baseline

  now_ += seconds(1);  // ten minutes after the last replacement
  write("700", "4");
  EXPECT_EQ(readFile(path()), text("700", "4"));

  now_ += minutes(1);
  write("760", "5");
  EXPECT_EQ(readFile(path()), text("700", "4"));
  ASSERT_TRUE(flushHeldStorage());
  EXPECT_EQ(readFile(path()), text("760", "5"));
  // Nothing left to write: removing the file shows a second flush does not write it again.
  std::filesystem::remove(path());
  ASSERT_TRUE(flushHeldStorage());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(StorageHolding, WithoutHoldingEveryWriteReplacesTheFile) {
  holdStorageWrites(steady_clock::duration::zero());
  write("100", "1");
  write("160", "2");
  EXPECT_EQ(readFile(path()), text("160", "2"));
}

TEST_F(StorageHolding, AFileReplacedOrRemovedByAnotherProcessWins) {
  write("100", "1");
  now_ += minutes(1);
  write("160", "2");  // held
  // A setup or `test` in another process replaces the file.
  std::filesystem::remove(path());
  testing::writeFile(path(), text("150", "9"));
  EXPECT_THAT(read(), ElementsAre("150", "9"));
  ASSERT_TRUE(flushHeldStorage());
  EXPECT_EQ(readFile(path()), text("150", "9"));
  // The next write goes to disk at once: the file is no longer the one last written here.
  now_ += minutes(1);
  write("220", "10");
  EXPECT_EQ(readFile(path()), text("220", "10"));

  // Removed (by `start`'s emptying, or by hand): not written back at the end.
  now_ += minutes(1);
  write("280", "11");
  std::filesystem::remove(path());
  ASSERT_TRUE(flushHeldStorage());
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_THAT(read(), ElementsAre("0", "0"));  // the reader's initial values, as without holding
}

TEST_F(StorageHolding, RefusedValuesAndFailedReplacementsAreReportedAsBefore) {
  write("100", "1");
  now_ += minutes(1);
  // Refused while only held, as the file writer would refuse it.
  const Status refused = writeIntegrationStorage(kStorage, {"160", "a=b"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("accepted"));
  EXPECT_THAT(read(), ElementsAre("100", "1"));

  // A due replacement that fails is reported; the reader then goes back to the file on disk.
  write("160", "2");
  now_ += minutes(10);
  testing::blockDirectory(scoped_.s().localStoragePath);
  EXPECT_FALSE(writeIntegrationStorage(kStorage, {"760", "3"}));
  EXPECT_TRUE(read().empty());
}

}  // namespace
}  // namespace corvanel
