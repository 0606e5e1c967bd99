// The self-update's guards: the operator's switch, the guarded apt row, the new version's proof
// and the day's wait after an upgrade that was undone.
#include "service/self_update.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/console.h"
#include "base/settings.h"
#include "fake_update_commands.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;

class SelfUpdateGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = scoped_.home().path() / "bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(selfUpdateDir());
    clearCorvanelLogs();
  }
  void update(std::int64_t now) { updateCorvanel(now, fake_.commands()); }
  const std::string& calls() const { return fake_.calls; }
  std::string allLogs() const { return ::testing::PrintToString(copyCorvanelLogs()); }
  void writeFailure(std::int64_t at) {
    const std::string path = selfUpdateDir() + "failed";
    testing::writeFile(path,
                       "2023-11-14 22:13:20: self-update to 2.8.3 failed: it did not post "
                       "within 300 s; 2.8.2 restored\n");
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  testing::ScopedSettings scoped_;
  testing::QuietRuntime quiet_;
  std::filesystem::path bin_;
  testing::FakeUpdateCommands fake_;
};

TEST_F(SelfUpdateGuard, SwitchedOffARequestRunsNothingAndSaysSoOnceADay) {
  fake_.installed = {"yum"};
  testing::writeFile(noSelfUpdatePath(), "");
  std::int64_t now = 1'700'000'000;
  update(now);
  now += 600;
  update(now);
  EXPECT_EQ(calls(), "");
  const auto logs = copyCorvanelLogs();
  ASSERT_EQ(logs.size(), 1u) << allLogs();
  EXPECT_THAT(logs[0], HasSubstr("self-update is turned off on this server (" + noSelfUpdatePath() +
                                 "), nothing run"));
  now += 25 * 3600;
  update(now);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(copyCorvanelLogs().size(), 2u);

  // Switched on again: the next day's request runs the package manager.
  std::filesystem::remove(noSelfUpdatePath());
  now += 25 * 3600;
  update(now);
  EXPECT_EQ(calls(), "yum install -y corvanel\n");
}

TEST_F(SelfUpdateGuard, OnlyTheAptRowUnderSystemdWithTheGuardInstalledRunsGuarded) {
  const std::string guard = (bin_ / "guarded-upgrade").string();
  const UpdateRow& yum = packageManagerTable()[0];
  const UpdateRow& apt = packageManagerTable()[2];
  ASSERT_EQ(apt.steps.front().program, "apt");
  // The guard is not installed: everything as the table says.
  EXPECT_EQ(guardedRow(apt, UpdateRunner::kSystemdRun, guard).steps.size(), 2u);

  testing::writeFile(guard, "#!/bin/sh\n");
  ::chmod(guard.c_str(), 0755);
  const UpdateRow guarded = guardedRow(apt, UpdateRunner::kSystemdRun, guard);
  ASSERT_EQ(guarded.steps.size(), 1u);
  EXPECT_EQ(guarded.steps[0].program, guard);
  EXPECT_TRUE(guarded.steps[0].args.empty());
  // Without systemd the package's restart would end the guard with the agent: table as is.
  EXPECT_EQ(guardedRow(apt, UpdateRunner::kOwnSession, guard).steps.size(), 2u);
  EXPECT_EQ(guardedRow(yum, UpdateRunner::kSystemdRun, guard).steps[0].program, "yum");

  // The service's environment may shorten the proof time; nonsense leaves the guard's default.
  for (const auto& [value, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"45", {"--proof-seconds", "45"}}, {"abc", {}}, {"0", {}}, {"-5", {}}}) {
    testing::ScopedEnv env(kUpgradeProofVariable, value);
    EXPECT_EQ(guardedRow(apt, UpdateRunner::kSystemdRun, guard).steps[0].args, args) << value;
  }
}

TEST_F(SelfUpdateGuard, AnAcceptedPostProvesAPendingUpgradeAndReportsAnUndoneOneOnce) {
  const std::string dir = selfUpdateDir();
  afterAcceptedPost();
  EXPECT_FALSE(std::filesystem::exists(dir + "proven"));

  testing::writeFile(dir + "pending", "2.8.1\n");
  afterAcceptedPost();
  EXPECT_EQ(testing::readFile(dir + "proven"), std::string(settings().agentVersion) + "\n");

  writeFailure(1'700'000'000);
  afterAcceptedPost();
  afterAcceptedPost();
  const auto logs = copyCorvanelLogs();
  ASSERT_EQ(logs.size(), 1u) << allLogs();
  EXPECT_THAT(logs[0], HasSubstr("self-update to 2.8.3 failed: it did not post within 300 s; "
                                 "2.8.2 restored"));
  ASSERT_TRUE(lastUpgradeFailure().has_value());
  EXPECT_EQ(lastUpgradeFailure()->at, 1'700'000'000);
}

TEST_F(SelfUpdateGuard, AfterAnUndoneUpgradeTheNextAttemptWaitsADay) {
  fake_.installed = {"yum"};
  std::int64_t now = 1'700'000'000;
  // Undone an hour ago by the guard, before this (restored) agent started.
  writeFailure(now - 3600);
  update(now);
  EXPECT_EQ(calls(), "");
  now += 23 * 3600 + 60;
  update(now);
  EXPECT_EQ(calls(), "yum install -y corvanel\n");
}

}  // namespace
}  // namespace corvanel
