// The common setup dialogue with questions: answers read from standard input (a file standing in
// for the terminal), the verbose record without its password, the test's verdict, and the two
// files it writes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/console.h"
#include "integrations/integration_setup.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

// Runs the setup dialogue with standard input and output redirected to files, then checks the
// exact text printed and the files left behind. The fixture assembles three questions whose
// callbacks turn the answers into config values and return a verdict chosen by the test. In a run
// the answers pass through toConfig, then the connection test, then the config file and last the
// storage file. A failure at one step stops the steps after it, but does not undo a file already
// written.
constexpr std::string_view kKeys[] = {"uri", "username", "password"};
constexpr std::string_view kStorageKeys[] = {"last_update_timestamp"};

class SetupDialogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scoped_.home().path() / "integrations");
    std::filesystem::create_directories(scoped_.s().localStoragePath);
    dialogue_.prompts = {"uri: ", "username: ", "password: "};
    // Everything from the first "?" on is cut from the uri. Without one, find returns npos and
    // substr keeps the whole text. Using at() makes a missing answer throw instead of reading past
    // the end.
    dialogue_.toConfig = [](const std::vector<std::string>& a) {
      return FieldValues{a.at(0).substr(0, a.at(0).find('?')), a.at(1), a.at(2)};
    };
    dialogue_.config = {"rabbitmq_integration.conf", kKeys};
    // Names the config key that the verbose record leaves out; the file itself still gets the
    // value.
    dialogue_.hiddenKey = "password";
    // Captures the fixture, so passes_ is read when the dialogue runs and a test can change the
    // verdict between two runs.
    dialogue_.test = [this](const FieldValues& config) {
      tested_ = config;
      return TestOutcome{passes_, passes_ ? "connection ok" : "connection refused"};
    };
    dialogue_.storage = IntegrationFile{"rabbitmq_integration", kStorageKeys};
    dialogue_.initialStorage = {"0"};
  }
  // The verbose setting is not part of the fixture, so it is reset here or it would carry over
  // into later tests.
  void TearDown() override { setVerbose(false); }

  // Runs the dialogue with `input` as standard input and returns what it printed.
  std::string run(const std::string& input) {
    testing::writeFile(io_.file("in"), input);
    // Copies of the real descriptors are taken before the redirection; they are the only way back
    // to the original input and output.
    const int savedIn = ::dup(STDIN_FILENO);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int in = ::open(io_.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    // O_TRUNC matters because a test calls run several times, and each result must hold only its
    // own output.
    const int out = ::open(io_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    runSetupDialogue(dialogue_);
    ::dup2(savedIn, STDIN_FILENO);
    ::dup2(savedOut, STDOUT_FILENO);
    // Closes only the extra descriptors; 0 and 1 are separate duplicates and stay open.
    for (int fd : {in, out, savedIn, savedOut}) ::close(fd);
    return testing::readFile(io_.file("out"));
  }
  std::string config() const {
    return testing::readFile(scoped_.home().path() / "integrations" / "rabbitmq_integration.conf");
  }
  bool configExists() const {
    return std::filesystem::exists(scoped_.home().path() / "integrations" /
                                   "rabbitmq_integration.conf");
  }

  testing::ScopedSettings scoped_;
  testing::TempDir io_;
  SetupDialogue<> dialogue_;
  bool passes_ = true;
  // The config values as the test callback last received them.
  FieldValues tested_;
};

TEST_F(SetupDialogueTest, AnswersBecomeTheFiles) {
  setVerbose(true);
  const std::string out = run("  http://127.0.0.1:15672/api?x=1 \nguest\n s3cret\t\n");
  // The prompts run together because input from a file is not echoed. Verbose mode adds the config
  // and result blocks, in which the password does not appear.
  EXPECT_EQ(out,
            "uri: username: password: config:\n"
            "{Uri:http://127.0.0.1:15672/api Username:guest}\n"
            "result:\ntrue\nconnection ok\n"
            "integration setup was successful and config file updated\n");
  // The test receives the converted values, not the raw answers: outer blanks and tabs are trimmed
  // and "?x=1" is gone.
  EXPECT_THAT(tested_, ::testing::ElementsAre("http://127.0.0.1:15672/api", "guest", "s3cret"));
  EXPECT_EQ(config(), "uri=http://127.0.0.1:15672/api\nusername=guest\npassword=s3cret\n");
  EXPECT_EQ(testing::fileMode(scoped_.home().path() / "integrations" / "rabbitmq_integration.conf"),
            0600u);
  EXPECT_EQ(testing::readFile(scoped_.s().localStoragePath + "rabbitmq_integration"),
            "last_update_timestamp=0\n");
}

TEST_F(SetupDialogueTest, NothingWrittenWithoutAnswersOrAPassingTest) {
  // Input ends before the last line end.
  EXPECT_EQ(run("http://h/\nguest\nsecret"), "uri: username: password: invalid input\n");
  // The input ends at the first question, so the other two prompts are never printed.
  EXPECT_EQ(run(""), "uri: invalid input\n");
  EXPECT_FALSE(configExists());
  passes_ = false;
  EXPECT_EQ(run("http://h/\nguest\nsecret\n"), "uri: username: password: connection refused\n");
  // This flag only adds the closing line; a failed test leaves the files unwritten either way.
  dialogue_.failedTestSaysSetupFailed = true;
  EXPECT_EQ(run("http://h/\nguest\nsecret\n"),
            "uri: username: password: connection refused\nintegration setup failed\n");
  EXPECT_FALSE(configExists());
}

TEST_F(SetupDialogueTest, WriteFailures) {
  // An answer the file could not give back unchanged is refused, not stored cut.
  EXPECT_EQ(run("http://h/#frag\nguest\nsecret\n"),
            "uri: username: password: connection ok\n"
            "could not update config file: value of uri contains \"#\", which the file cannot "
            "hold\nintegration setup failed\n");
  EXPECT_FALSE(configExists());

  // A missing storage directory is made; a file in its place cannot be written into.
  testing::blockDirectory(scoped_.s().localStoragePath);
  const std::string out = run("http://h/\nguest\nsecret\n");
  EXPECT_THAT(out, ::testing::StartsWith("uri: username: password: connection ok\n"
                                         "could not update storage file: open "));
  EXPECT_THAT(out, ::testing::EndsWith(": not a directory\nintegration setup failed\n"));
  EXPECT_TRUE(configExists());  // already written when the storage write failed
}

}  // namespace
}  // namespace corvanel
