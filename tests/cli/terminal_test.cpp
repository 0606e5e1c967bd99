// The setup dialogue at a real terminal (a pseudo-terminal the test holds both ends of): the
// password is typed without echo, the other answers with it, and the terminal's echo is back
// after the setup ends, also when a signal ends it at the password prompt.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Terminal : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // `corvanel args...` with the pseudo-terminal as its controlling terminal and all three streams.
  void start(const std::vector<std::string>& args) {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    const std::string home = "CORVANEL_DEV_HOME=" + home_.path().string();
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      std::vector<std::string> argv{CORVANEL_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> av;
      for (auto& a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      std::vector<std::string> env{"PATH=/usr/bin:/bin", "corvanel_app_env=localRemote", home,
                                   "CORVANEL_DEV_CORE_HOST=127.0.0.1:9", "TERM=dumb"};
      std::vector<char*> ev;
      for (auto& e : env) ev.push_back(e.data());
      ev.push_back(nullptr);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
  }

  // Reads the terminal's output until it holds text (or the generous deadline passes).
  bool waitFor(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out_.find(text) != std::string::npos;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // What the terminal still holds once the program has ended.
  void drain() {
    pollfd p{master_, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return;
      out_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  bool echoOn() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  int waitChild() {
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    return status;
  }

  testing::TempDir home_;
  int master_ = -1;
  int slave_ = -1;
  pid_t child_ = -1;
  std::string out_;
};

TEST_F(Terminal, PasswordIsTypedWithoutEchoAndEchoComesBack) {
  start({"integrate"});
  ASSERT_TRUE(waitFor("please select a service for integration: ")) << out_;
  type("6\n");  // Redis
  ASSERT_TRUE(waitFor("enter redis-cli password: ")) << out_;
  // The prompt is printed just before echo goes off; typing sooner would be echoed by the tty.
  for (int i = 0; i < 300 && echoOn(); ++i) ::usleep(10'000);
  ASSERT_FALSE(echoOn());
  type("s3cret-word\n");
  ASSERT_TRUE(waitFor("enter redis-cli port: ")) << out_;
  type("9\n");
  ASSERT_TRUE(waitFor("(y/n): ")) << out_;
  type("n\n");
  const int status = waitChild();  // nothing listens on port 9: the setup fails
  EXPECT_TRUE(WIFEXITED(status)) << status;
  drain();
  EXPECT_THAT(out_, Not(HasSubstr("s3cret-word")));
  // The port answer was echoed, and the password's line end printed in its place.
  EXPECT_THAT(out_, HasSubstr("enter redis-cli password: \r\nenter redis-cli port: 9"));
  EXPECT_TRUE(echoOn());
}

TEST_F(Terminal, ASignalAtThePasswordPromptRestoresEcho) {
  struct Case {
    const char* menu;
    std::string name;
    int sig;
  };
  // MySQL's prompts come from the common dialogue, PostgreSQL's from its own loop.
  for (const Case& c : {Case{"1\n", "mysql", SIGINT}, Case{"12\n", "postgresql", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    out_.clear();
    start({"integrate"});
    ASSERT_TRUE(waitFor("please select a service for integration: ")) << out_;
    type(c.menu);
    for (const std::string answer : {"host", "port", "user"}) {
      ASSERT_TRUE(waitFor("enter " + c.name + " " + answer + ": ")) << out_;
      type("x\n");
    }
    ASSERT_TRUE(waitFor("enter " + c.name + " password: ")) << out_;
    // The prompt is printed just before echo goes off; wait until it has.
    for (int i = 0; i < 300 && echoOn(); ++i) ::usleep(10'000);
    ASSERT_FALSE(echoOn());
    ASSERT_EQ(::kill(child_, c.sig), 0);
    const int status = waitChild();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_TRUE(echoOn());
  }
}

TEST_F(Terminal, WaitsAreNotedOnATerminalOnly) {
  const std::string uri = "http://127.0.0.1:9/nginx_status";
  const std::string note = "checking " + uri + " (up to 10 s)\u2026";
  start({"integrate"});
  ASSERT_TRUE(waitFor("please select a service for integration: ")) << out_;
  type("2\n" + uri + "\n");
  ASSERT_TRUE(waitFor(note)) << out_;
  waitChild();

  const testing::RunResult piped =
      testing::runProgram({CORVANEL_BINARY, "integrate"},
                          {{"PATH", "/usr/bin:/bin"},
                           {"corvanel_app_env", "localRemote"},
                           {"CORVANEL_DEV_HOME", home_.path().string()},
                           {"CORVANEL_DEV_CORE_HOST", "127.0.0.1:9"}},
                          "2\n" + uri + "\n");
  EXPECT_EQ(piped.exitCode, 1);
  EXPECT_THAT(piped.err, Not(HasSubstr("checking")));
  EXPECT_THAT(piped.out, Not(HasSubstr("checking")));

  // The other waits of more than a second: a setup running a client, the one-shot commands'
  // requests and their collection pass.
  struct Case {
    std::vector<std::string> args;
    std::string input, note;
  };
  const std::vector<Case> cases{
      {{"integrate"}, "6\n\n9\nn\n", "checking redis on port 9 (up to 15 s)\u2026"},
      {{"integrate"},
       "15\nhttp://127.0.0.1:9\nwatcher\nx\n",
       "checking http://127.0.0.1:9 (up to 10 s)\u2026"},
      {{"diagnosis"}, "", "checking http://127.0.0.1:9/corvanel-api/v2/ (up to 10 s)\u2026"},
      {{"test"}, "", "collecting this server's statistics (up to 50 s)\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.note);
    TearDown();
    out_.clear();
    start(c.args);
    if (!c.input.empty()) type(c.input);
    ASSERT_TRUE(waitFor(c.note)) << out_;
    waitChild();
    const testing::RunResult inPipe = testing::runProgram(
        [&] {
          std::vector<std::string> argv{CORVANEL_BINARY};
          argv.insert(argv.end(), c.args.begin(), c.args.end());
          return argv;
        }(),
        {{"PATH", "/usr/bin:/bin"},
         {"corvanel_app_env", "localRemote"},
         {"CORVANEL_DEV_HOME", home_.path().string()},
         {"CORVANEL_DEV_CORE_HOST", "127.0.0.1:9"}},
        c.input);
    EXPECT_THAT(inPipe.err + inPipe.out, Not(HasSubstr(c.note)));
  }

  // Registration names the service, never the key in the request's path.
  TearDown();
  out_.clear();
  start({"register", "-k", "KEY-on-terminal"});
  ASSERT_TRUE(waitFor("checking http://127.0.0.1:9/corvanel-api/v2/ (up to 10 s)\u2026")) << out_;
  waitChild();
  drain();
  EXPECT_THAT(out_, Not(HasSubstr("KEY-on-terminal/")));
}

}  // namespace
}  // namespace corvanel
