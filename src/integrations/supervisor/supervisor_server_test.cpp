// The Supervisor integration against a real supervisord started here with a private
// configuration and unix socket in its temporary directory. supervisorctl without -c reads
// supervisord.conf from its working directory first, so the agent runs in that directory. Setup
// through `corvanel integrate`, a pass through `corvanel test`, compared with
// `supervisorctl -c <conf> status all` read by the test at the same moment.
#include "servers/supervisor_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "integrations/supervisor/supervisor.h"
#include "servers/agent_session.h"
#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using json = nlohmann::ordered_json;

class SupervisorIntegration : public testing::AgentSessionTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::findProgram("supervisord").empty())
        << "supervisor is not installed; scripts/setup-tests.sh installs it";
    ASSERT_TRUE(server_.start()) << server_.log() << server_.status();
    agentWorkDir_ = server_.dir();
  }

  std::string status() const { return server_.status(); }

  // `integrate` choosing Supervisor: what follows the menu's prompt.
  std::string setup() {
    const testing::RunResult r = corvanel({"integrate"}, "4\n");
    EXPECT_EQ(r.exitCode, testing::integrateExitFor(r)) << r.out << r.err;
    const std::string prompt = "please select a service for integration: ";
    const std::size_t at = r.out.find(prompt);
    return at == std::string::npos ? r.out : r.out.substr(at + prompt.size());
  }
  std::string agentConf() const { return home_.file("integrations/supervisor_integration.conf"); }

  testing::SupervisorServer server_;
};

// The entries of a listing as the payload carries them.
json expected(const std::string& listing) {
  json out = json::object();
  const auto [container, error] = parseSupervisorStubStats(listing);
  for (const auto& [name, s] : container.Proc.value_or(std::map<std::string, Supervisor>{})) {
    out[name] = {{"name", s.Name},     {"status", s.Status}, {"pid", s.Pid},
                 {"uptime", s.Uptime}, {"end", s.End},       {"skip", false}};
  }
  return out;
}

TEST_F(SupervisorIntegration, ListingOfRunningStoppedAndFatal) {
  // One program is not RUNNING, so supervisorctl exits with 3; the listing still counts.
  EXPECT_EQ(setup(), "\nintegration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(agentConf()), "enabled=true\n");

  const std::string before = status();
  const json data = pass();
  const std::string after = status();
  std::cout << "record:\n"
            << data["supervisor"].dump() << "\nsupervisorctl -c <conf> status all, before:\n"
            << before << "after:\n"
            << after;
  EXPECT_EQ(statusEntry(data, "Supervisor")["config_status"], 1);
  EXPECT_EQ(statusEntry(data, "Supervisor")["status"], 1);
  const json& proc = data["supervisor"]["proc"];
  ASSERT_TRUE(proc.contains("grp:sleeper")) << proc.dump();
  // Everything as supervisorctl shows it; the uptime moves with the clock, so the record's lies
  // between the two readings ("H:MM:SS" compares as text).
  json withoutUptime = proc;
  json wantBefore = expected(before);
  const json wantAfter = expected(after);
  for (auto& [name, entry] : withoutUptime.items()) entry["uptime"] = "";
  for (auto& [name, entry] : wantBefore.items()) entry["uptime"] = "";
  EXPECT_EQ(withoutUptime, wantBefore);
  const std::string uptime = proc["grp:sleeper"]["uptime"];
  EXPECT_GE(uptime, expected(before)["grp:sleeper"]["uptime"].get<std::string>());
  EXPECT_LE(uptime, wantAfter["grp:sleeper"]["uptime"].get<std::string>());
  EXPECT_EQ(proc["grp:sleeper"]["status"], "RUNNING");
  EXPECT_NE(proc["grp:sleeper"]["pid"], "");
  EXPECT_THAT(proc["grp:sleeper"]["uptime"].get<std::string>(),
              ::testing::MatchesRegex("0:00:[0-9][0-9]"));
  EXPECT_EQ(proc["grp:idle"]["status"], "STOPPED");
  EXPECT_EQ(proc["grp:idle"]["end"], "Not started");
  EXPECT_EQ(proc["broken"]["status"], "FATAL");
  EXPECT_EQ(proc["broken"]["end"], "Exited too quickly (process");
}

TEST_F(SupervisorIntegration, NoReachableSupervisord) {
  EXPECT_EQ(server_.stop(), "exit status 0");
  EXPECT_EQ(setup(), "supervisor status structure test failed\n");
  EXPECT_FALSE(std::filesystem::exists(agentConf()));

  // Set up by hand: the quick test only looks for supervisorctl, so the collector runs and its
  // failed listing is a null map.
  testing::writeFile(agentConf(), "enabled=true\n");
  const json data = pass();
  EXPECT_EQ(statusEntry(data, "Supervisor")["config_status"], 1);
  EXPECT_EQ(statusEntry(data, "Supervisor")["status"], 1);
  EXPECT_EQ(data["supervisor"], json({{"proc", nullptr}}));
}

}  // namespace
}  // namespace corvanel
