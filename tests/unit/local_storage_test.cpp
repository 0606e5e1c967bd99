// Local storage items and the pid file: counters, the directory coming back after removal,
// pid text validation, in-place pid rewrites and the process state check against live children
// and fixture stat files.
#include "state/local_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/send_data_log.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using corvanel::testing::fileMode;
using corvanel::testing::readFile;
using corvanel::testing::ScopedSettings;
using corvanel::testing::writeFile;
using ::testing::Contains;
using ::testing::HasSubstr;

// The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: a file created by another thread between the two calls would get no mask.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class LocalStorageTest : public ::testing::Test {
 protected:
  LocalStorageTest() {
    // Keep printed lines off the test output; the tests look at corvanelLogs instead.
    setLogSink([](std::string_view) {});
    // The log buffer and the send queue outlive a single test. Emptying both here lets a test
    // compare their content exactly, without entries from an earlier one.
    clearCorvanelLogs();
    drainSendDataLog();
  }
  ~LocalStorageTest() override { setLogSink(nullptr); }

  // The key is appended as it is, so localStoragePath has to end in a slash.
  std::string item(const std::string& key) { return env_.s().localStoragePath + key; }
  const std::string& pidFile() { return env_.s().pidFile; }
  ScopedSettings env_;
};

// Only the first line counts, and it must be a number from its first byte. "41\r\nx" becomes "42"
// and the second line is dropped, while a missing file, "abc", an empty text and " 41" all start
// again from zero and give "1". Negative numbers are counted up as well, so "-5" gives "-4".
TEST_F(LocalStorageTest, IncrementCountsFromTheFirstLine) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "1"}, {"41", "42"}, {"abc", "1"}, {"", "1"},
      {"41\r\nx", "42"},   {"-5", "-4"}, {" 41", "1"},
  };
  for (const auto& [before, after] : cases) {
    // Clears the result of the round before, so that the row without content really starts with no
    // file.
    ASSERT_TRUE(removeLocalStorage().has_value());
    if (before) {
      ASSERT_TRUE(setItemInLocalStorage("sent_sequences", *before).has_value());
    }
    ASSERT_TRUE(incrementItemInLocalStorage("sent_sequences").has_value());
    EXPECT_EQ(readFile(item("sent_sequences")), after) << before.value_or("(missing)");
  }
}

TEST_F(LocalStorageTest, SetItemRecreatesTheDirectoryAndReplacesContent) {
  env_.s().localStoragePath = env_.home().file("var/corvanel/localstorage/");
  ASSERT_TRUE(setItemInLocalStorage("start_time", "1700000000000").has_value());
  // The second value is much shorter than the first, so digits of the old one would remain if the
  // file were not cut or replaced.
  ASSERT_TRUE(setItemInLocalStorage("start_time", "17").has_value());
  EXPECT_EQ(getItemFromLocalStorage("start_time").value(), "17");

  // The expected modes are worked out from the umask in force, so the test holds under any mask:
  // 0644 with a mask of 027 is 0640.
  const mode_t mask = currentUmask();
  EXPECT_EQ(fileMode(item("start_time")), 0644u & ~mask);
  EXPECT_EQ(fileMode(env_.s().localStoragePath), 0755u & ~mask);

  ASSERT_TRUE(removeLocalStorage().has_value());
  // With no last-update item to keep, the directory itself goes, and the next write has to create
  // it again.
  EXPECT_FALSE(std::filesystem::exists(env_.s().localStoragePath));
  EXPECT_TRUE(removeLocalStorage().has_value()) << "a missing directory is not an error";
  ASSERT_TRUE(setItemInLocalStorage("start_time", "18").has_value());
  EXPECT_EQ(readFile(item("start_time")), "18");
}

// When the last-update item exists, the directory stays for its sake and everything else goes,
// nested directories included.
TEST_F(LocalStorageTest, RemovalKeepsOnlyTheLastUpdateAttempt) {
  ASSERT_TRUE(setItemInLocalStorage("sent_sequences", "5").has_value());
  ASSERT_TRUE(setItemInLocalStorage(kLastUpdateAttemptItem, "1700000000").has_value());
  std::filesystem::create_directories(env_.s().localStoragePath + "nested/deeper");
  ASSERT_TRUE(removeLocalStorage().has_value());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(env_.s().localStoragePath)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{std::string(kLastUpdateAttemptItem)});
  EXPECT_EQ(readFile(item(std::string(kLastUpdateAttemptItem))), "1700000000");

  // A link in the directory's place goes itself; what it points at stays.
  const std::string elsewhere = env_.home().file("elsewhere");
  std::filesystem::create_directory(elsewhere);
  writeFile(elsewhere + "/keep", "x");
  std::string dir = env_.s().localStoragePath;
  // The trailing slash has to go, because a path that ends in one refers to what a link points at
  // and not to the link itself.
  dir.pop_back();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory_symlink(elsewhere, dir);
  ASSERT_TRUE(removeLocalStorage().has_value());
  // symlink_status does not follow the link, so this checks that the link itself is gone. A plain
  // exists() on the path would ask about the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir)));
  EXPECT_EQ(readFile(elsewhere + "/keep"), "x");
}

TEST_F(LocalStorageTest, RuntimeCountersLiveApartAndStartEmptiesTheirDirectory) {
  const std::string runtime = env_.s().runtimePath;
  // The first call finds no item and writes "1", the second makes it "2". The same key must not
  // appear in local storage, because the two kinds of counters are removed by different calls.
  ASSERT_TRUE(incrementRuntimeItem("sent_sequences").has_value());
  ASSERT_TRUE(incrementRuntimeItem("sent_sequences").has_value());
  EXPECT_EQ(readFile(runtime + "sent_sequences"), "2");
  EXPECT_EQ(getRuntimeItem("sent_sequences").value_or("absent"), "2");
  EXPECT_FALSE(std::filesystem::exists(item("sent_sequences")));
  // A key that would lead out of the directory is refused.
  EXPECT_FALSE(incrementRuntimeItem("../escape").has_value());

  // Emptied, the directory itself kept: it may be a mount point of its own.
  std::filesystem::create_directories(runtime + "nested");
  ASSERT_TRUE(removeRuntimeState().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(runtime));
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
  // Works only because the directory was just emptied. Its name must also stay free after the next
  // call, since the link below takes its place.
  std::filesystem::remove(runtime);
  EXPECT_TRUE(removeRuntimeState().has_value()) << "a missing directory is not an error";

  // A link in its place goes itself; what it points at stays.
  const std::string elsewhere = env_.home().file("elsewhere");
  std::filesystem::create_directory(elsewhere);
  writeFile(elsewhere + "/keep", "x");
  std::string dir = runtime;
  dir.pop_back();
  std::filesystem::create_directory_symlink(elsewhere, dir);
  ASSERT_TRUE(removeRuntimeState().has_value());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir)));
  EXPECT_EQ(readFile(elsewhere + "/keep"), "x");
}

TEST_F(LocalStorageTest, ThePidFileAndItemsAreNeverReadOrWrittenThroughALinkOrAFifo) {
  // The content is a valid pid on purpose. An empty answer from getPid then shows that the link
  // was not followed, and not that the text was rejected.
  const std::string target = env_.home().file("precious");
  writeFile(target, "4242");
  ASSERT_EQ(::symlink(target.c_str(), pidFile().c_str()), 0);
  auto written = setPid(77);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message,
            "open " + pidFile() + ": refused, a symbolic link (not followed)");
  EXPECT_EQ(getPid(), "");
  EXPECT_EQ(readFile(target), "4242");

  // A FIFO in the pid file's or an item's place answers at once instead of waiting for a writer.
  std::filesystem::remove(pidFile());
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that does not
  // guard against it would hang here instead of failing.
  ASSERT_EQ(::mkfifo(pidFile().c_str(), 0600), 0);
  EXPECT_FALSE(isRunning());
  // Writes the item first so that the storage directory exists, then puts a FIFO in the item's
  // place.
  ASSERT_TRUE(setItemInLocalStorage("sent_sequences", "1").has_value());
  std::filesystem::remove(item("sent_sequences"));
  ASSERT_EQ(::mkfifo(item("sent_sequences").c_str(), 0600), 0);
  auto counted = incrementItemInLocalStorage("sent_sequences");
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().message,
            "open " + item("sent_sequences") + ": refused, not a regular file");
}

TEST_F(LocalStorageTest, FailuresNameTheOperationAndPath) {
  // The storage directory is a plain file.
  const std::string notDir = env_.home().file("storage");
  writeFile(notDir, "x");
  // The slash after a plain file makes the system refuse the path as "not a directory". That text
  // must reach the caller together with the full item path.
  env_.s().localStoragePath = notDir + "/";
  auto st = setItemInLocalStorage("start_time", "1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "open " + notDir + "/start_time: not a directory");
  EXPECT_FALSE(incrementItemInLocalStorage("sent_sequences").has_value());

  // A directory that cannot be created (nothing can be made at the top of /proc).
  env_.s().localStoragePath = "/proc/corvanel-none/localstorage/";
  auto mk = setItemInLocalStorage("start_time", "1");
  ASSERT_FALSE(mk.has_value());
  // The error names the first directory that could not be made, not the whole path. Only the start
  // is compared, since the reason given by the system may differ.
  EXPECT_THAT(mk.error().message, ::testing::StartsWith("mkdir /proc/corvanel-none: "));

  EXPECT_FALSE(setItemInLocalStorage("../escape", "1").has_value());
}

TEST_F(LocalStorageTest, GetPidReturnsOnlyNumberText) {
  // The first line must consist of number characters alone, with only its line end removed, so a
  // leading blank makes it invalid. The superscript two passes here, so text returned by getPid
  // need not convert to an integer; isRunning has to cope with that.
  const std::pair<std::string, std::string> cases[] = {
      {"1234\n", "1234"}, {"1234\r\nmore", "1234"}, {"1234", "1234"}, {"12a4", ""}, {"", ""},
      {" 1234", ""},      {"\xc2\xb2", "\xc2\xb2"},  // superscript two is a number rune
      {"12\xff", ""},                                // invalid UTF-8 is no number
  };
  for (const auto& [content, want] : cases) {
    writeFile(pidFile(), content);
    EXPECT_EQ(getPid(), want) << content;
  }
  // Content that is no pid gives an empty answer but is not queued as a problem, unlike a file
  // that cannot be opened.
  EXPECT_TRUE(drainSendDataLog().empty());
}

TEST_F(LocalStorageTest, MissingPidFileIsPrintedAndRecorded) {
  EXPECT_EQ(getPid(), "");
  const std::string text = "open " + pidFile() + ": no such file or directory";
  EXPECT_THAT(copyCorvanelLogs(), Contains(HasSubstr(text)));
  // Compares the whole queue, so the failure must be recorded exactly once. This runs before
  // isRunning(), so nothing that call may record can reach the comparison.
  EXPECT_EQ(drainSendDataLog(), (std::vector<SendDataLog>{{kTypeIdPidFile, text}}));
  EXPECT_FALSE(isRunning());
}

TEST_F(LocalStorageTest, SetPidRewritesTheSameInode) {
  // Seven digits followed by two: if the file were not cut when rewritten in place, the rest of
  // the old number would follow "42".
  ASSERT_TRUE(setPid(4194304).has_value());
  EXPECT_EQ(fileMode(pidFile()), 0644u & ~currentUmask());
  struct stat before {};
  ::stat(pidFile().c_str(), &before);
  ASSERT_TRUE(setPid(42).has_value());
  struct stat after {};
  ::stat(pidFile().c_str(), &after);
  EXPECT_EQ(readFile(pidFile()), "42");
  // An equal inode shows that the file was rewritten and not replaced by a rename. After a rename
  // a lock would stay with the old, unlinked file, and a second process could lock the new one.
  EXPECT_EQ(before.st_ino, after.st_ino) << "the daemon's lock lives on this inode";
}

// State letter of a live process as the kernel reports it.
char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name in parentheses may itself contain ")", so the last one ends it. The state
  // letter comes after one blank, at close + 2. Text too short for that gives '?', which matches
  // no state a test waits for.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Polls because a child reaches its state some time after fork() returns. 500 rounds of 10 ms give
// it about five seconds before the test fails instead of hanging.
bool waitForState(pid_t pid, char state) {
  for (int i = 0; i < 500; ++i) {
    if (processState(pid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(LocalStorageTest, IsRunningFollowsTheProcessState) {
  ASSERT_TRUE(setPid(::getpid()).has_value());
  EXPECT_TRUE(isRunning()) << "this process is running";

  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    // The child must not return into the test code. The loop sends it back to sleep should a
    // signal handler make pause() return.
    for (;;) ::pause();
  }
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  // _exit skips the exit handlers and buffered output copied from the parent. The child stays a
  // zombie until the parent waits for it at the end of the test.
  if (zombie == 0) ::_exit(0);

  ASSERT_TRUE(waitForState(sleeper, 'S'));
  ASSERT_TRUE(setPid(sleeper).has_value());
  EXPECT_TRUE(isRunning()) << "sleeping";

  ASSERT_EQ(::kill(sleeper, SIGSTOP), 0);
  int status = 0;
  // With WUNTRACED the call returns once the child has stopped, so the state is settled before
  // isRunning() looks. The pid file still names the sleeper.
  ASSERT_EQ(::waitpid(sleeper, &status, WUNTRACED), sleeper);
  EXPECT_FALSE(isRunning()) << "stopped";

  ASSERT_TRUE(waitForState(zombie, 'Z'));
  ASSERT_TRUE(setPid(zombie).has_value());
  EXPECT_FALSE(isRunning()) << "zombie";

  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
  ::waitpid(zombie, &status, 0);

  // None of these names a process: "0" is no process id, the superscript two passes getPid but is
  // no integer, and the last value does not fit in 32 bits.
  for (const std::string text : {"abc", "0", "\xc2\xb2", "99999999999"}) {
    writeFile(pidFile(), text);
    EXPECT_FALSE(isRunning()) << text;
  }
}

TEST_F(LocalStorageTest, IsRunningReadsTheStateAfterTheLastParenthesis) {
  // Points the check at a made-up process directory, so states that are hard to bring about with a
  // real process can be written as plain text.
  env_.s().procRoot = env_.home().file("proc");
  std::filesystem::create_directories(env_.s().procRoot + "/4242");
  writeFile(pidFile(), "4242");
  // The first two rows give opposite answers if the first ")" is used: "(a) S b) Z" must be read
  // as Z and "(x) Z y) S" as S. Extra blanks before the letter are skipped. An idle process (I)
  // counts as running, one in disk sleep (D) does not, and a line without a state counts as not
  // running.
  const std::pair<std::string, bool> cases[] = {
      {"4242 (a) S b) Z 1 1 1\n", false},
      {"4242 (x) Z y) S 1 1 1\n", true},
      {"4242 (idle worker)   I 2 0 0\n", true},
      {"4242 (disk) D 1 1 1\n", false},
      {"4242 (cut off)", false},
      {"", false},
  };
  for (const auto& [stat, want] : cases) {
    writeFile(env_.s().procRoot + "/4242/stat", stat);
    EXPECT_EQ(isRunning(), want) << stat;
  }
  // Only the stat file goes while the process directory stays, so the answer depends on the file
  // and not on the directory.
  std::filesystem::remove(env_.s().procRoot + "/4242/stat");
  EXPECT_FALSE(isRunning()) << "no such process";
}

}  // namespace
}  // namespace corvanel
