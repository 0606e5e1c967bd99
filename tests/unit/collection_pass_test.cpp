// The collection pass's integration part: exists / config_status / status of every row's
// entry from the config files, the command search and the software list, the IIS probe and
// test, and the drain of the failure list into each pass.
#include "agent/collection_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "agent/pass_watchdog.h"
#include "base/console.h"
#include "base/send_data_log.h"
#include "integrations/iis/iis.h"
#include "integrations/registry.h"
#include "stats/host_collectors.h"
#include "support/polling.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class CollectionPass : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scoped_.home().path() / "integrations");
    // The real host with its own memory, only the commands in found_ there and none that runs,
    // and no wait for the one-second sampling window.
    ctx_ = realCollectionContext();
    ctx_.memory = std::make_shared<HostMemory>();
    ctx_.findCommand = testing::commandsWhere(
        [this](std::string_view name) { return found_.contains(std::string(name)); });
    ctx_.runCommand = [this](std::string_view program, const std::vector<std::string>& args,
                             const ExecOptions&) {
      ran_.push_back(std::string(program) + " " + args.at(0));
      return Result<std::string>(fail("exec: not started"));
    };
    ctx_.wait = [](auto) {};
    drainSendDataLog();
    setLogSink([](std::string_view) {});
  }
  void TearDown() override {
    setLogSink(nullptr);
    drainSendDataLog();
  }
  void writeIntegration(const std::string& file, std::string_view text) {
    testing::writeFile(scoped_.home().path() / "integrations" / file, text);
  }
  IntegrationStatus entry(const Data& d, std::string_view name) {
    for (const auto& e : *d.IntegrationsStatus) {
      if (e.Name == name) return e;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
  Data pass(List<std::string> softwares = std::nullopt) {
    Data d;
    d.Softwares = std::move(softwares);
    collectIntegrations(ctx_, d);
    return d;
  }

  testing::ScopedSettings scoped_;
  CollectionContext ctx_;
  std::set<std::string> found_;
  std::vector<std::string> ran_;
};

TEST_F(CollectionPass, NothingSetUp) {
  const Data d = pass();
  ASSERT_TRUE(d.IntegrationsStatus.has_value());
  std::vector<std::string> names;
  for (const auto& e : *d.IntegrationsStatus) {
    names.push_back(e.Name);
    EXPECT_EQ(e.ConfigStatus, 0) << e.Name;
    EXPECT_EQ(e.Status, 0) << e.Name;
    EXPECT_EQ(e.Exists, e.Name == "Netstat" ? 1 : 0) << e.Name;
  }
  // One entry per row, in table order (the golden payload holds the names themselves).
  std::vector<std::string> rows;
  for (const IntegrationRow* row : integrationTable()) rows.emplace_back(row->statusName);
  EXPECT_EQ(names, rows);
  // The IIS probe runs in every pass, the IIS test only when its file enables it.
  EXPECT_THAT(ran_, ElementsAre("powershell /C"));
}

// Each name of a row's rule makes it exist on its own, from the rule's own source only (a
// command found, or an entry of the software list), and makes no other row exist.
TEST_F(CollectionPass, ExistsFromCommandsAndSoftwareList) {
  const auto ruleOf = [](const IntegrationRow& row, Presence p, std::string_view name) {
    return row.presence == Presence::Always ||
           (row.presence == p && std::ranges::find(row.names, name) != row.names.end());
  };
  for (const IntegrationRow* row : integrationTable()) {
    if (row->presence != Presence::CommandFound && row->presence != Presence::SoftwareListed)
      continue;
    for (std::string_view name : row->names) {
      if (name.empty()) continue;
      SCOPED_TRACE(std::string(row->statusName) + " with " + std::string(name));
      const Presence other = row->presence == Presence::CommandFound ? Presence::SoftwareListed
                                                                     : Presence::CommandFound;
      for (const Presence source : {row->presence, other}) {
        found_.clear();
        std::vector<std::string> softwares;
        if (source == Presence::CommandFound) {
          found_.emplace(name);
        } else {
          softwares.emplace_back(name);
        }
        const Data d = pass(softwares);
        for (const IntegrationRow* each : integrationTable()) {
          EXPECT_EQ(entry(d, each->statusName).Exists, ruleOf(*each, source, name) ? 1 : 0)
              << each->statusName << (source == Presence::CommandFound ? " (command)" : " (list)");
        }
      }
    }
  }
  // Names match whole entries only.
  found_.clear();
  const Data partial = pass(std::vector<std::string>{"nginx-extras", "mysqld"});
  EXPECT_EQ(entry(partial, "Nginx").Exists, 0);
  EXPECT_EQ(entry(partial, "Mysql").Exists, 1);
  EXPECT_EQ(entry(partial, "Mongo").Exists, 0);  // no shell found now
}

TEST_F(CollectionPass, ConfiguredRules) {
  writeIntegration("netstat_integration.conf", "enabled=true\n");
  writeIntegration("docker_integration.conf", "enabled=yes\n");
  writeIntegration("nginx_integration.conf", "uri=\n");
  writeIntegration("apache_integration.conf", "URI=http://127.0.0.1/server-status?auto\n");
  writeIntegration("mysql_integration.conf", "host=\nport=\nuser=\npassword=\n");
  const Data d = pass();
  // Netstat has no quick test: configured is enough.
  EXPECT_EQ(entry(d, "Netstat"), (IntegrationStatus{"Netstat", 1, 1, 1}));
  EXPECT_EQ(entry(d, "Docker"), (IntegrationStatus{"Docker", 0, 0, 0}));
  EXPECT_EQ(entry(d, "Nginx"), (IntegrationStatus{"Nginx", 0, 0, 0}));
  // Configured, but its test does not pass.
  EXPECT_EQ(entry(d, "Apache"), (IntegrationStatus{"Apache", 0, 1, 0}));
  EXPECT_EQ(entry(d, "Mysql"), (IntegrationStatus{"Mysql", 0, 1, 0}));
}

TEST_F(CollectionPass, UnreadableConfigFileIsStatusTwo) {
  // A socket cannot be opened as a file, whoever runs the test (root reads any plain file).
  const auto path = scoped_.home().path() / "integrations" / "varnish_integration.conf";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const Data d = pass();
  ::close(fd);
  EXPECT_EQ(entry(d, "Varnish"), (IntegrationStatus{"Varnish", 0, 2, 0}));
  // The rows' own readers tell the two apart.
  const auto rowCalled = [](std::string_view name) {
    return *std::ranges::find(integrationTable(), name,
                              [](const IntegrationRow* r) { return r->statusName; });
  };
  const auto read = readRowConfig(*rowCalled("Varnish"));
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().message, ::testing::StartsWith("open " + path.string() + ": "));
  EXPECT_EQ(readRowConfig(*rowCalled("Nginx")).error().message, "missing");
}

// Beside the document, the pass gives back each integration's outcome in table order: its entry,
// what it reported and, for a failed quick test, the test's own line; a passed test says nothing.
TEST_F(CollectionPass, OutcomesComeBackBesideTheDocument) {
  writeIntegration("nginx_integration.conf", "uri=http://127.0.0.1:1/nginx_status\n");
  writeIntegration("netstat_integration.conf", "enabled=true\n");
  Data d;
  const std::vector<IntegrationOutcome> outcomes = collectIntegrations(ctx_, d);
  ASSERT_EQ(outcomes.size(), integrationTable().size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].row, integrationTable()[i]);
    EXPECT_EQ(outcomes[i].entry, d.IntegrationsStatus->at(i));
  }
  const auto outcomeOf = [&](std::string_view name) {
    for (const IntegrationOutcome& o : outcomes) {
      if (o.entry.Name == name) return o;
    }
    ADD_FAILURE() << "no outcome " << name;
    return IntegrationOutcome{};
  };
  const IntegrationOutcome nginx = outcomeOf("Nginx");
  EXPECT_EQ(nginx.entry.Status, 0);
  EXPECT_THAT(nginx.seen.quickTestReason, ::testing::StartsWith("could not fetch nginx status "));
  const IntegrationOutcome netstat = outcomeOf("Netstat");
  EXPECT_EQ(netstat.entry.Status, 1);
  EXPECT_EQ(netstat.seen.quickTestReason, "");
  EXPECT_EQ(outcomeOf("Apache").seen.quickTestReason, "");  // not set up: no test ran
}

TEST_F(CollectionPass, IisTestRecordsItsFailure) {
  writeIntegration("iis_integration.conf", "enabled=true\n");
  const Data d = pass();
  EXPECT_EQ(entry(d, "IIS"), (IntegrationStatus{"IIS", 0, 1, 0}));
  ASSERT_EQ(ran_.size(), 2u);
  const auto log = drainSendDataLog();
  EXPECT_THAT(log, ElementsAre(SendDataLog{1085, "exec: not started"}));
  EXPECT_EQ(iisCounterNames().size(), 96u);
  EXPECT_EQ(iisCounterNames().front(), "AnonymousUsersPersec");
  EXPECT_EQ(iisCounterNames().back(), "PSComputerName");
}

TEST_F(CollectionPass, IisProbeAnswer) {
  std::string answer;
  ctx_.runCommand = [&](std::string_view, const std::vector<std::string>&, const ExecOptions&) {
    return Result<std::string>(answer);
  };
  answer = " false\n";
  EXPECT_EQ(entry(pass(), "IIS").Exists, 0);
  answer = "true\n";
  EXPECT_EQ(entry(pass(), "IIS").Exists, 1);
}

TEST_F(CollectionPass, FailuresTravelInTheNextPassOnly) {
  appendSendDataLog({1030, "memory: boom"});
  const Data first = getData(ctx_);
  ASSERT_TRUE(first.Log.has_value());
  // The host's own collectors may add theirs (no systemctl here, for one), after it.
  ASSERT_FALSE(first.Log->empty());
  EXPECT_EQ(first.Log->front(), (SendDataLog{1030, "memory: boom"}));
  const Data second = getData(ctx_);
  ASSERT_TRUE(second.Log.has_value());  // a list even when nothing failed
  EXPECT_THAT(*second.Log, ::testing::Not(::testing::Contains(SendDataLog{1030, "memory: boom"})));
  EXPECT_EQ(second.IntegrationsStatus->size(), integrationTable().size());
}

// The integrations run side by side under the pass's deadline: one that does not return by
// then is reported in the same pass, status 0, while the rest of the pass goes on; what it
// records after it was given up on is dropped with its result, not left for the next pass.
TEST_F(CollectionPass, LateIntegrationIsReportedAloneAndWhatItLeavesDropped) {
  writeIntegration("iis_integration.conf", "enabled=true\n");
  writeIntegration("netstat_integration.conf", "enabled=true\n");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{true};
  ctx_.runCommand = [&](std::string_view, const std::vector<std::string>& args,
                        const ExecOptions&) {
    // The IIS quick test (not its probe) waits while held.
    if (hold && args.at(1).starts_with("Get-WmiObject")) released.wait();
    return Result<std::string>(fail("exec: not started"));
  };
  const auto watchedPass = [this] {
    return runPassWithBudget(
        [this] {
          Data d;
          collectIntegrations(ctx_, d);
          d.Log = takePassLog();
          return d;
        },
        50, std::chrono::milliseconds(10));
  };
  const auto first = watchedPass();
  ASSERT_TRUE(first.has_value()) << "the pass was dropped whole";
  EXPECT_EQ(entry(*first, "IIS"), (IntegrationStatus{"IIS", 0, 1, 0}));
  EXPECT_EQ(entry(*first, "Netstat"), (IntegrationStatus{"Netstat", 1, 1, 1}));
  ASSERT_TRUE(first->Log.has_value());
  EXPECT_THAT(*first->Log,
              ElementsAre(::testing::Field(
                  &SendDataLog::Message, ::testing::StartsWith("IIS gave no result within its "))));

  hold = false;
  release.set_value();
  ASSERT_TRUE(testing::eventually([] { return stepJobsRunning() == 0; }, 10s, 5ms));
  const auto next = watchedPass();
  ASSERT_TRUE(next.has_value());
  // Only this pass's own run of the test: the late run's failure went with its result.
  EXPECT_THAT(*next->Log, ElementsAre(SendDataLog{1085, "exec: not started"}));
}

TEST_F(CollectionPass, SoftwaresAbsentWithoutPs) {
  const Data d = getData(ctx_);
  EXPECT_FALSE(d.Softwares.has_value());
  EXPECT_EQ(entry(d, "Mysql").Exists, 0);
}

}  // namespace
}  // namespace corvanel
