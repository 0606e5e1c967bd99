// The main configuration file: reading hand-edited files, the four-line writer, failures that
// keep the old file, and readers and writers racing in threads and in a second process.
#include "state/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace corvanel {
namespace {

using corvanel::testing::fileMode;
using corvanel::testing::readFile;
using corvanel::testing::ScopedSettings;
using corvanel::testing::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Every test gets a fresh fixture object and so its own settings. The functions under test take no
// path argument: parseConfigFile() and the writers find the file through env_.s().configFileStore,
// the same setting that path() reads.
class ConfigTest : public ::testing::Test {
 protected:
  // Returns a reference to the live setting, so a test that points configFileStore elsewhere
  // halfway through gets the new location from its next call.
  const std::string& path() { return env_.s().configFileStore; }
  ScopedSettings env_;
};

TEST_F(ConfigTest, ReadsHandEditedFiles) {
  struct Case {
    std::string name;
    std::string text;
    Config want;
  };
  // The wanted values are listed as Uid, Password, NodeUrl, LogFile. A value ends at "#" or at a
  // second "=", so "ab=cd" reads as "ab". Trailing blanks go, the non-breaking space included, but
  // a blank right after the equals sign stays. In "uid#=y" the comment starts before the equals
  // sign, which leaves no pair to read.
  const Case cases[] = {
      {"later line wins", "uid=abc\nuid=def\n", {"def", "", "", ""}},
      {"comments", "  password=pw # secret note\n# uid=x\nuid#=y\n", {"", "pw", "", ""}},
      {"blank after equals kept", "uid = abc\n", {" abc", "", "", ""}},
      {"node url gets slash", "NODE_URL=https://n1.example\n", {"", "", "https://n1.example/", ""}},
      {"node url keeps slash",
       "node-url=https://n1.example/\n",
       {"", "", "https://n1.example/", ""}},
      {"empty node url", "node_url=\n", {}},
      {"second equals", "password=ab=cd\n", {"", "ab", "", ""}},
      {"unknown keys", "mu=1\nfoo=bar\nno equals here\nuID=x\n", {}},
      {"unicode blank", "uid=abc\xc2\xa0\n", {"abc", "", "", ""}},
      {"all four", "log_file=/l\nnode_url=u\npassword=p\nuid=i\n", {"i", "p", "u/", "/l"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    writeFile(path(), c.text);
    auto got = parseConfigFile();
    // Fatal, because the next line dereferences the result. A wrong value is only an EXPECT, so
    // the remaining cases still run.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(ConfigTest, MissingFileFailsWithTheSystemText) {
  auto got = parseConfigFile();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "open " + path() + ": no such file or directory");
}

TEST_F(ConfigTest, WriteGivesExactlyFourLinesAt0600) {
  // The old content has a comment, an unknown key and mode 0644, so the checks show that the
  // writer replaces the text as a whole and tightens the mode as well.
  writeFile(path(), "# hand-made\nfoo=bar\nuid=old\n");
  ::chmod(path().c_str(), 0644);
  const Config c{"id-1", "pw", "https://n1.example/", ""};
  ASSERT_TRUE(writeConfig(c).has_value());
  EXPECT_EQ(readFile(path()), "uid=id-1\npassword=pw\nnode_url=https://n1.example/\nlog_file=\n");
  EXPECT_EQ(fileMode(path()), 0600u);
  EXPECT_EQ(parseConfigFile().value(), c);
}

TEST_F(ConfigTest, RefusedPasswordKeepsOldFileAndIsNeverShown) {
  const std::string old = "uid=u\npassword=old\nnode_url=\nlog_file=\n";
  writeFile(path(), old);
  ::testing::internal::CaptureStdout();
  // On reading, "#" would start a comment and "Kx7#tail" would come back as "Kx7", so the value
  // has to be refused before the old file is touched. The message is both returned and printed,
  // and names the key but not the value.
  auto st = updateConfigFile({"u", "Kx7#tail", "", ""});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  const std::string want = "value of password contains \"#\", which the file cannot hold";
  EXPECT_EQ(st.error().message, want);
  EXPECT_EQ(out, want + "\n");
  EXPECT_THAT(out, Not(HasSubstr("Kx7")));
  EXPECT_EQ(readFile(path()), old);
}

TEST_F(ConfigTest, UnwritableLocationFailsAndLeavesNoFiles) {
  // The configuration directory is a plain file.
  const std::string notDir = env_.home().file("etc");
  // A path below a plain file fails with "not a directory" even for root, whom permission bits
  // would not stop.
  writeFile(notDir, "x");
  env_.s().configFileStore = notDir + "/corvanel.conf";
  auto st = updateConfigFile({"u", "p", "", ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr(": not a directory"));
  EXPECT_FALSE(modifyConfigFile([](Config&) {}).has_value());
  EXPECT_EQ(readFile(notDir), "x");

  // The configuration file is missing: a read-modify-write has nothing to start from.
  env_.s().configFileStore = env_.home().file("corvanel.conf");
  auto mod = modifyConfigFile([](Config& c) { c.Uid = "x"; });
  ASSERT_FALSE(mod.has_value());
  EXPECT_EQ(mod.error().message, "open " + path() + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConfigTest, ModifyChangesOnlyWhatItWasAskedTo) {
  writeFile(path(), "uid=u\npassword=p\nnode_url=https://old/\n# c\n");
  // The file is rebuilt from the parsed values: the comment disappears and the absent log_file
  // comes back as an empty line, while uid and password pass through unchanged.
  ASSERT_TRUE(modifyConfigFile([](Config& c) { c.NodeUrl = "https://new/"; }).has_value());
  EXPECT_EQ(readFile(path()), "uid=u\npassword=p\nnode_url=https://new/\nlog_file=\n");
}

// Counts in LogFile, so every lost update shows in the final number.
void incrementLogFile(Config& c) { c.LogFile = std::to_string(std::stoi(c.LogFile) + 1); }

TEST_F(ConfigTest, ThreadsNeverSeeATornFileNorLoseAnUpdate) {
  // LogFile must start as a number, since std::stoi throws on an empty string.
  ASSERT_TRUE(writeConfig({"fixed-uid", "pw", "https://n/", "0"}).has_value());
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::atomic<int> failedWrites{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        auto c = parseConfigFile();
        // The writers change LogFile alone, so a failed parse or a different Uid or Password means
        // that the reader met a half-written file.
        if (!c || c->Uid != "fixed-uid" || c->Password != "pw") ++badReads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        if (!modifyConfigFile(incrementLogFile)) ++failedWrites;
      }
    });
  }
  // The writers are joined before done is set, which keeps the readers busy during the whole write
  // phase. Both groups must be joined before the counters are checked, as the threads hold
  // references to these locals.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(failedWrites, 0);
  // 4 writers times 40 rounds gives 160; two writers starting from the same old value would leave
  // a smaller number.
  EXPECT_EQ(parseConfigFile().value().LogFile, std::to_string(kWriters * kRounds));
}

TEST_F(ConfigTest, AnotherProcessWritingAtTheSameTimeIsNotLost) {
  ASSERT_TRUE(writeConfig({"u", "p", "", "0"}).has_value());
  constexpr int kRounds = 60;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Failed expectations in the child would not reach the parent's results, so it counts failures
  // and reports them through its exit status. _exit ends it without running the fixture's
  // destructors or the exit handlers of the copied process.
  if (child == 0) {
    int failures = 0;
    for (int r = 0; r < kRounds; ++r) {
      if (!modifyConfigFile(incrementLogFile)) ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  for (int r = 0; r < kRounds; ++r) {
    EXPECT_TRUE(modifyConfigFile(incrementLogFile).has_value());
  }
  int status = 0;
  // The child must have ended before the count is read, or some of its 60 updates could still be
  // to come. Together the two processes reach 120.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parseConfigFile().value().LogFile, std::to_string(2 * kRounds));
  // Only the file and its lock remain: no temporary files from either process.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(env_.home().path())) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"corvanel.conf", "corvanel.conf.lock"}));
}

}  // namespace
}  // namespace corvanel
