// What the running daemon leaves on disk between passes: with nginx set up, its baseline and the
// success lines of its posts stay in memory (both are held for minutes, far longer than this
// test runs on its fast clock), and its end on SIGTERM writes both out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fake_service/fake_service.h"
#include "support/polling.h"
#include "support/slow_page.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::Not;
using testing::readFile;
using ::testing::StartsWith;

std::size_t successLines(const std::string& log) {
  std::size_t n = 0;
  for (auto at = log.find("Server data sent"); at != std::string::npos;
       at = log.find("Server data sent", at + 1)) {
    ++n;
  }
  return n;
}

TEST(DaemonDiskWrites, BaselineAndSuccessLinesWaitInMemoryUntilTheDaemonEnds) {
  // The daemon leaves its launcher: this process collects it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::TempDir home;
  fake::FakeService svc;
  testing::SlowPage page(
      "Active connections: 1 \nserver accepts handled requests\n 5 5 7 \n"
      "Reading: 0 Writing: 1 Waiting: 0 \n",
      0ms);
  testing::writeFile(home.file("corvanel_remote_local.conf"),
                     "uid=u-7\npassword=secret\nnode_url=" + svc.nodeBase() + "\n");
  std::filesystem::create_directories(home.path() / "integrations");
  const std::string conf = home.file("integrations/nginx_integration.conf");
  testing::writeFile(conf, "uri=" + page.url("/nginx_status") + "\n");
  ::chmod(conf.c_str(), 0600);

  const testing::EnvList env = {{"PATH", "/usr/bin:/bin"},
                                {"corvanel_app_env", "localRemote"},
                                {"CORVANEL_DEV_HOME", home.path().string()},
                                {"CORVANEL_DEV_CORE_HOST", svc.hostPort()},
                                {"CORVANEL_DEV_SECOND_MS", "50"}};
  const testing::RunResult launched = testing::runProgram({CORVANEL_BINARY, "start", "-d"}, env);
  ASSERT_EQ(launched.exitCode, 0) << launched.err;
  const pid_t pid = static_cast<pid_t>(std::stol("0" + readFile(home.file("corvanel.pid"))));
  ASSERT_GT(pid, 0);
  const auto ended = [pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; };

  // Passes 3 and later have rates, from the baseline the pass before them kept.
  const bool posted = svc.waitForRequests(fake::Endpoint::Statistics, 6, 120s);
  const std::string storage = home.file("localstorage/nginx_integration");
  const std::string held = readFile(storage);
  const std::string logBefore = readFile(home.file("corvanel.log"));
  const std::size_t posts = svc.countTo(fake::Endpoint::Statistics);
  ::kill(pid, SIGTERM);
  if (!testing::eventually(ended, 30s)) {
    ::kill(pid, SIGKILL);
    FAIL() << "daemon still running after SIGTERM";
  }
  ASSERT_TRUE(posted);

  // On disk only the first pass's fresh baseline; the posts' lines from the second routine one.
  EXPECT_EQ(held, "last_update_timestamp=0\naccepted=0\nhandled=0\nrequests=0\n");
  EXPECT_LT(successLines(logBefore), 4u) << logBefore;

  // The end wrote the newest baseline and every line held.
  const std::string written = readFile(storage);
  EXPECT_THAT(written, Not(StartsWith("last_update_timestamp=0\n")));
  EXPECT_THAT(written, EndsWith("\naccepted=5\nhandled=5\nrequests=7\n"));
  const std::string log = readFile(home.file("corvanel.log"));
  // The post in flight when SIGTERM came may be counted by the service but never logged.
  EXPECT_GE(successLines(log) + 1, posts) << log;
  EXPECT_THAT(log, EndsWith(" daemon terminated \n"));
}

}  // namespace
}  // namespace corvanel
