// Start-up: settings from the environment, the directories and files it creates, and the
// failure lines that end the process.
#include "base/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/cli_commands.h"
#include "app/startup.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;

// The returned lambda owns the map, so it stays usable after the argument is gone. A missing name
// gives nullopt, while a name mapped to "" gives a present, empty string; the empty-override case
// in Overrides needs that difference.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsFromEnvironment, Defaults) {
  const Settings s = settingsFromEnvironment(envOf({}));
  EXPECT_EQ(s.agentVersion, "2.8.2");
  EXPECT_EQ(s.operatingSystem, "linux");
  EXPECT_EQ(s.platform, 0);
  EXPECT_EQ(s.coreUrl, "https://api.velmoria.com/corvanel-api/v2/");
  EXPECT_EQ(s.configFileStore, "/etc/corvanel/corvanel.conf");
  EXPECT_EQ(s.integrationsPath, "/etc/corvanel/");
  EXPECT_EQ(s.localStoragePath, "/var/corvanel/localstorage/");
  EXPECT_EQ(s.logPath, "/var/log/corvanel/");
  EXPECT_EQ(s.logFile, "/var/log/corvanel/corvanel.log");
  EXPECT_EQ(s.pidFile, "/var/run/corvanel.pid");
}

// Two variables act side by side. The application environment picks the address and moves files
// under the home; corvanel_dev_env=docker changes the host and the config file name but not the
// folder, so set alone it gives /etc/corvanel/corvanel_docker.conf and leaves the pid file in
// /var/run.
TEST(SettingsFromEnvironment, Overrides) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string coreUrl;
    std::string configFileStore;
    std::string pidFile;
  };
  const std::vector<Case> cases = {
      {{{"corvanel_core_url", "https://core.test/x/"}},
       "https://core.test/x/",
       "/etc/corvanel/corvanel.conf",
       "/var/run/corvanel.pid"},
      // An empty override is no override.
      {{{"corvanel_core_url", ""}},
       "https://api.velmoria.com/corvanel-api/v2/",
       "/etc/corvanel/corvanel.conf",
       "/var/run/corvanel.pid"},
      // A development environment wins over the core override; no home means "/".
      {{{"corvanel_core_url", "https://core.test/x/"}, {"corvanel_app_env", "dev"}},
       "https://dev-api.velmoria.com/corvanel-api/v2/",
       "/corvanel.conf",
       "/corvanel.pid"},
      {{{"corvanel_app_env", "localRemote"}, {"CORVANEL_DEV_HOME", "/h"}},
       "http://localhost:8000/corvanel-api/v2/",
       "/h/corvanel_remote_local.conf",
       "/h/corvanel.pid"},
      {{{"corvanel_app_env", "localRemote"},
        {"CORVANEL_DEV_HOME", "/h"},
        {"corvanel_dev_env", "docker"}},
       "http://host.docker.internal:8000/corvanel-api/v2/",
       "/h/corvanel_docker.conf",
       "/h/corvanel.pid"},
      // docker applies whatever the application environment.
      {{{"corvanel_dev_env", "docker"}},
       "http://host.docker.internal:8000/corvanel-api/v2/",
       "/etc/corvanel/corvanel_docker.conf",
       "/var/run/corvanel.pid"},
      {{{"corvanel_app_env", "localRemote"},
        {"CORVANEL_DEV_HOME", "/h"},
        {"CORVANEL_DEV_CORE_HOST", "127.0.0.1:4567"}},
       "http://127.0.0.1:4567/corvanel-api/v2/",
       "/h/corvanel_remote_local.conf",
       "/h/corvanel.pid"},
      // Exact values only.
      {{{"corvanel_app_env", "Dev"}},
       "https://api.velmoria.com/corvanel-api/v2/",
       "/etc/corvanel/corvanel.conf",
       "/var/run/corvanel.pid"},
  };
  for (const auto& c : cases) {
    const Settings s = settingsFromEnvironment(envOf(c.env));
    EXPECT_EQ(s.coreUrl, c.coreUrl);
    EXPECT_EQ(s.configFileStore, c.configFileStore);
    EXPECT_EQ(s.pidFile, c.pidFile);
    // The log folder never moves.
    EXPECT_EQ(s.logPath, "/var/log/corvanel/");
  }
  // Development alone does not shorten the agent second: it stays at 1000 ms because
  // CORVANEL_DEV_SECOND_MS is not given here.
  const Settings dev =
      settingsFromEnvironment(envOf({{"corvanel_app_env", "dev"}, {"CORVANEL_DEV_HOME", "/h"}}));
  EXPECT_EQ(dev.localStoragePath, "/h/localstorage/");
  EXPECT_EQ(dev.logFile, "/h/corvanel.log");
  EXPECT_EQ(dev.integrationsPath, "/h/");
  EXPECT_EQ(dev.agentSecondMs, 1000);
}

TEST(SettingsFromEnvironment, ShortensTheAgentSecondOnlyInDevelopment) {
  const struct {
    std::string appEnv, value;
    std::int64_t want;
  } cases[] = {
      {"dev", "50", 50},  {"localRemote", "7", 7}, {"", "50", 1000},
      {"dev", "0", 1000}, {"dev", "-5", 1000},     {"dev", "5ms", 1000},
  };
  for (const auto& c : cases) {
    const Settings s = settingsFromEnvironment(
        envOf({{"corvanel_app_env", c.appEnv}, {"CORVANEL_DEV_SECOND_MS", c.value}}));
    EXPECT_EQ(s.agentSecondMs, c.want) << c.appEnv << " " << c.value;
  }
}

class StartupStep : public ::testing::Test {
 protected:
  testing::ScopedSettings scoped_;
};

TEST_F(StartupStep, CreatesWhatIsMissingWithItsModes) {
  Settings& s = scoped_.s();
  const auto home = scoped_.home().path();
  s.logPath = (home / "var/log/corvanel/").string();
  s.configFilePath = (home / "etc/").string();
  // Making etc and removing it again leaves its parent in place with etc itself missing. The step
  // needs that parent: FailureLines shows the config folder failing when the folder above it is
  // absent.
  std::filesystem::create_directories(home / "etc");
  std::filesystem::remove(home / "etc");
  // The umask takes bits away from the mode of a new file or directory, so fixing it at 022 keeps
  // the expected modes independent of the caller's shell. It belongs to the whole process; EXPECT
  // rather than ASSERT on the next check lets the test go on and put the old value back.
  const mode_t old = ::umask(022);
  EXPECT_EQ(runStartupStep(s), 0);
  ::umask(old);
  EXPECT_EQ(testing::fileMode(home / "var/log/corvanel"), 0755u);
  EXPECT_EQ(testing::fileMode(home / "etc"), 0755u);
  EXPECT_EQ(testing::fileMode(home / "etc/integrations"), 0755u);
  EXPECT_EQ(testing::fileMode(home / "etc/corvanel.conf"), 0600u);
  EXPECT_EQ(s.configFileStore, (home / "etc/corvanel.conf").string());
  EXPECT_EQ(s.cntxt.pidFileName, s.pidFile);
  EXPECT_EQ(s.cntxt.pidFilePerm, 0644u);
  EXPECT_EQ(s.cntxt.logFilePerm, 0640u);
  EXPECT_EQ(s.cntxt.workDir, "./");
  EXPECT_TRUE(s.cntxt.args.empty());
}

// The config file is written first because the step reads it. Its log_file has to reach the
// context as well as s.logFile, or cntxt.logFileName would keep the earlier path.
TEST_F(StartupStep, AdoptsTheConfiguredLogFile) {
  Settings& s = scoped_.s();
  testing::writeFile(s.configFilePath + s.configFile, "log_file=/tmp/a.log\n");
  ASSERT_EQ(runStartupStep(s), 0);
  EXPECT_EQ(s.logFile, "/tmp/a.log");
  EXPECT_EQ(s.cntxt.logFileName, "/tmp/a.log");
}

TEST_F(StartupStep, FailureLines) {
  Settings& s = scoped_.s();
  const auto home = scoped_.home().path();
  // A link to nowhere "does not exist" for the status query, yet nothing can be made under it.
  ASSERT_EQ(::symlink((home / "missing/target").c_str(), (home / "dangling").c_str()), 0);

  struct Case {
    std::function<void(Settings&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[&](Settings& x) { x.logPath = (home / "dangling/log/").string(); },
       "Unable to create log folder: mkdir " + (home / "dangling/log").string() +
           ": no such file or directory\n"},
      {[&](Settings& x) { x.configFilePath = (home / "nope/etc/").string(); },
       "Unable to create config folder: mkdir " + (home / "nope/etc/").string() +
           ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    testing::ScopedSettings inner;
    Settings& x = inner.s();
    // This copy comes before arrange; the other way round it would overwrite the bad log path that
    // the first case sets.
    x.logPath = s.logPath;
    c.arrange(x);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runStartupStep(x), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(GeneralReplace, DeletesItsCharactersOnly) {
  EXPECT_EQ(generalReplace("/dev/sda-1"), "/dev/sda1");
  // The raw string ends at a ) followed by a double quote. The ) in the middle is followed by _,
  // so it stays part of the text.
  EXPECT_EQ(generalReplace(R"(a-,.%@!#$^&*()_+={}"':;~b)"), "ab");
  EXPECT_EQ(generalReplace("br-1a2b/[x]|<y> é"), "br1a2b/[x]|<y> é");
}

// The units w, d, h and m may each be left out, in either letter case, but keep that order:
// 1w2d5h3m passes and 1d1w does not. With all of them left out the empty text passes too, so a
// caller has to test for it separately.
TEST(DurationPattern, AcceptsOrderedUnitsOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The bytes \xd9\xa1 and the d are separate literals because a hex escape takes in the hex
  // digits that follow, and \xa1d would be one escape. That row shows that bytes above 0x7F do not
  // count as digits; the row with a line feed shows that the match must reach the very end.
  const Case cases[] = {
      {"1d3h", true},
      {"1w2d5h3m", true},
      {"1W2D5H3M", true},
      {"", true},
      {"45m", true},
      {"1d\n", false},
      {"\xd9\xa1"
       "d",
       false},
      {"1d1w", false},
      {"d", false},
      {"1d 3h", false},
      {"1x", false},
      {"-1d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDurationText(c.text), c.ok) << c.text;
}

TEST(PauseDuration, Selection) {
  struct Case {
    std::string u;
    std::vector<std::string> words;  // the free words after "pause", in the process arguments too
    std::string duration;
  };
  const std::vector<Case> cases = {
      {"", {}, "832w"},
      {"1d", {}, "1d"},
      {"2x", {}, ""},
      {"", {"3h"}, "3h"},
      {"2x", {"3h"}, "3h"},
      // A word that is no duration, or more than one word, is a malformed duration.
      {"", {"foo"}, ""},
      {"", {"1h30"}, ""},
      {"", {"1d", "2h"}, ""},
      {"1h", {"foo"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"corvanel", "pause"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(selectPauseDuration(c.u, args, c.words), c.duration) << c.u << " " << args.size();
  }
}

}  // namespace
}  // namespace corvanel
