// The integration menus run through the built binary: the table and its markers, the strict
// choice, the on/off setups of Netstat, Docker and Disk Health, disabling, and a collection with
// those three integrations set up (fake docker, lsblk and smartctl on PATH), and a first setup in
// a home that no agent run has filled yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "fake_service/fake_service.h"
#include "integrations/registry.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using testing::RunResult;
using testing::TempDir;

// Today's menu exactly as the menus print it; the other checks build it from the table, so an
// added row changes only this text.
const std::string kTodaysMenu =
    "1) Mysql\n2) Nginx\n3) Apache\n4) Supervisor\n5) Php-fpm\n6) Redis\n7) Keydb\n8) Docker\n"
    "9) Netstat\n10) Mongodb\n11) HAProxy\n12) PostgreSQL\n13) Varnish\n"
    "14) Disk Health (smartctl)\n15) RabbitMQ\n16) CouchDB\n";

// The menu of the table's rows, " [enabled]" after the numbers in `enabled`.
std::string menuOf(const std::set<int>& enabled = {}) {
  std::string menu;
  for (const IntegrationRow* row : menuRows()) {
    menu += std::to_string(row->menuNumber) + ") " + std::string(row->menuLabel) +
            (enabled.contains(row->menuNumber) ? " [enabled]" : "") + "\n";
  }
  return menu;
}
const std::string kMenu = menuOf();
const std::string kIntegratePrompt = "please select a service for integration: ";
const std::string kDisablePrompt = "please select an integration to disable: ";

class Integrate : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(bin()); }
  RunResult run(std::vector<std::string> args, const std::optional<std::string>& in) const {
    args.insert(args.begin(), CORVANEL_BINARY);
    return testing::runProgram(args,
                               {{"PATH", bin().string() + ":/usr/bin:/bin"},
                                {"corvanel_app_env", "localRemote"},
                                {"CORVANEL_DEV_HOME", home_.path().string()},
                                {"CORVANEL_DEV_CORE_HOST", "127.0.0.1:9"}},
                               in);
  }
  std::string conf(const std::string& name) const { return home_.file("integrations/" + name); }
  std::filesystem::path bin() const { return tools_.path() / "bin"; }
  // A host with one ATA disk and a docker engine, as the stand-ins print them.
  void fakeTools() const { testing::writeHostToolStandIns(bin(), CORVANEL_FIXTURES); }

  TempDir home_;
  TempDir tools_;
};

TEST_F(Integrate, MenuMarksExistingConfigFiles) {
  ASSERT_EQ(run({"version"}, std::nullopt).exitCode, 0);  // creates the home
  // Existence alone decides the marker, whatever the file holds.
  testing::writeFile(conf("netstat_integration.conf"), "");
  testing::writeFile(conf("couchdb_integration.conf"), "uri=\n");
  const RunResult r = run({"integrate"}, "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, menuOf({9, 16}) + kIntegratePrompt + "invalid input\n");
}

TEST_F(Integrate, TodaysMenu) {
  EXPECT_EQ(run({"integrate"}, "\n").out, kTodaysMenu + kIntegratePrompt + "invalid input\n");
}

TEST_F(Integrate, StrictChoice) {
  const std::string pastTheEnd = std::to_string(menuRows().size() + 1) + "\n";
  for (const std::string& in : {std::string("09\n"), pastTheEnd, std::string("0\n"),
                                std::string("9 9\n"), std::string("9x\n"), std::string("\n"),
                                std::string("9"), std::string(), std::string("-9\n")}) {
    const RunResult r = run({"integrate"}, in);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kMenu + kIntegratePrompt + "invalid input\n") << in;
    const RunResult d = run({"integration-disable"}, in);
    EXPECT_EQ(d.exitCode, 1);
    EXPECT_EQ(d.out, kMenu + kDisablePrompt + "invalid input\n") << in;
  }
  EXPECT_FALSE(std::filesystem::exists(conf("netstat_integration.conf")));
  EXPECT_EQ(run({"integrate"}, "16\n").out,
            kMenu + kIntegratePrompt +
                "enter couchdb host and port (e.g. http://127.0.0.1:15672): invalid input\n");
  // A setup question whose answer never comes writes nothing.
  EXPECT_EQ(run({"integrate"}, "2\n").out,
            kMenu + kIntegratePrompt +
                "enter nginx status page uri (e.g. http://127.0.0.1:80/status): invalid input\n");
  EXPECT_FALSE(std::filesystem::exists(conf("nginx_integration.conf")));
  // Blanks and a tab around the number are fine.
  EXPECT_THAT(run({"integrate"}, " \t9 \n").out,
              HasSubstr("integration setup was successful and config file updated"));
}

TEST_F(Integrate, NetstatSetupVerboseAndDisable) {
  const RunResult r = run({"integrate", "-v"}, "9\n");
  EXPECT_EQ(r.out, kMenu + kIntegratePrompt +
                       "config:\n{Enabled:true}\nresult:\ntrue\n\n"
                       "integration setup was successful and config file updated\n");
  EXPECT_EQ(testing::readFile(conf("netstat_integration.conf")), "enabled=true\n");
  EXPECT_EQ(testing::fileMode(conf("netstat_integration.conf")), 0600u);

  const RunResult off = run({"integration-disable"}, "9\n");
  EXPECT_EQ(off.out, menuOf({9}) + kDisablePrompt + "\nintegration disabled successfully\n");
  EXPECT_FALSE(std::filesystem::exists(conf("netstat_integration.conf")));
  const RunResult again = run({"integration-disable"}, "2\n");
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, kMenu + kDisablePrompt + "remove " + conf("nginx_integration.conf") +
                           ": no such file or directory\n");
}

TEST_F(Integrate, DockerAndDiskHealthNeedTheirTools) {
  // The machine's real docker client lives outside this PATH; smartctl in /usr/sbin too.
  EXPECT_EQ(run({"integrate"}, "8\n").out,
            kMenu + kIntegratePrompt + "docker command does not exists on your server\n");
  EXPECT_EQ(run({"integrate"}, "14\n").out,
            kMenu + kIntegratePrompt + "could not get disk health stats\n");
  // A failed setup must leave no file, because the file's existence alone would mark the
  // integration as enabled.
  EXPECT_FALSE(std::filesystem::exists(conf("docker_integration.conf")));
  EXPECT_FALSE(std::filesystem::exists(conf("disk_health_integration.conf")));

  // Installed only now: the refusals above depend on bin() holding no docker or smartctl.
  fakeTools();
  EXPECT_EQ(
      run({"integrate"}, "8\n").out,
      kMenu + kIntegratePrompt + "\nintegration setup was successful and config file updated\n");
  const RunResult disk = run({"integrate", "-v"}, "14\n");
  // /dev/sda comes from the "sda disk" row of the fake lsblk, and Health:1 from the smartctl
  // fixtures.
  EXPECT_THAT(disk.out, HasSubstr("config:\n{Enabled:true}\nstats:\n{Disks:[/dev/sda] Health:1 "
                                  "Skip:false}\nresult:\ntrue\n"
                                  "integration setup was successful and config file updated\n"));
  EXPECT_EQ(testing::readFile(conf("docker_integration.conf")), "enabled=true\n");
  EXPECT_EQ(testing::readFile(conf("disk_health_integration.conf")), "enabled=true\n");
}

TEST_F(Integrate, CollectionCarriesTheThreeRecords) {
  fakeTools();
  // Creates the home before the configuration files are written into it.
  ASSERT_EQ(run({"version"}, std::nullopt).exitCode, 0);
  for (const char* f :
       {"netstat_integration.conf", "docker_integration.conf", "disk_health_integration.conf"}) {
    // The same line a successful setup writes, so the menus can be skipped here.
    testing::writeFile(conf(f), "enabled=true\n");
  }
  const RunResult r = run({"collect"}, std::nullopt);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Standard output has to be pure JSON; a stray line in it would make the parse throw.
  const auto data = nlohmann::json::parse(r.out)["data"];
  for (const auto& status : data["integrations_status"]) {
    const std::string name = status["type_id"];
    // The other integrations are not configured in this home, so their states are left unchecked.
    if (name == "Docker" || name == "Netstat" || name == "Disk_Health") {
      EXPECT_EQ(status["config_status"], 1) << name;
      EXPECT_EQ(status["status"], 1) << name;
    }
  }
  EXPECT_TRUE(data["netstat"]["kernel_routes"].is_array());
  EXPECT_TRUE(data["netstat"]["network_interfaces"].is_array());
  // The container count is a JSON number, whereas the disk health and temperature below are
  // strings, so the expected values differ in type on purpose.
  EXPECT_EQ(data["docker"]["up_containers_count"], 2);
  EXPECT_EQ(data["docker"]["containers_map"]["web1"]["cpu_percent"], "0.05%");
  EXPECT_EQ(data["disk_health"]["health"], "1");
  EXPECT_EQ(data["disk_health"]["disks"][0]["model"], "ST2000DM001-1CH164");
  EXPECT_EQ(data["disk_health"]["disks"][0]["temperature_celsius"], "36");
}

// A stub status page in the shape nginx serves it.
class NginxStatusPage {
 public:
  NginxStatusPage() {
    server_.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::readFile(std::string(CORVANEL_FIXTURES) + "/nginx/status.txt"),
                      "text/plain");
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~NginxStatusPage() {
    server_.stop();
    thread_.join();
  }
  std::string uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/status"; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// Right after `register` in a fresh home no agent has run, so there is no local-storage
// directory yet. A setup after `unregister` and a new `register` works the same.
TEST(FirstSetup, IntegrationWithAStorageFileRightAfterRegistering) {
  TempDir home;
  fake::FakeService svc;
  NginxStatusPage page;
  const auto run = [&](std::vector<std::string> args, const std::optional<std::string>& in = {}) {
    args.insert(args.begin(), CORVANEL_BINARY);
    return testing::runProgram(args,
                               {{"PATH", "/usr/bin:/bin"},
                                {"corvanel_app_env", "localRemote"},
                                {"CORVANEL_DEV_HOME", home.path().string()},
                                {"CORVANEL_DEV_CORE_HOST", svc.hostPort()},
                                {"corvanel_api_key_local", "KEY-local"}},
                               in);
  };
  const std::string storage = home.file("localstorage/nginx_integration");
  const auto setUp = [&](const std::string& when) {
    const RunResult r = run({"integrate"}, "2\n" + page.uri() + "\n");
    EXPECT_THAT(r.out, HasSubstr("connection established")) << when;
    EXPECT_THAT(r.out, HasSubstr("\nintegration setup was successful and config file updated\n"))
        << when << "\n"
        << r.out;
    EXPECT_EQ(testing::readFile(storage),
              "last_update_timestamp=0\naccepted=0\nhandled=0\nrequests=0\n")
        << when;
    EXPECT_EQ(testing::fileMode(home.file("localstorage")), 0755u) << when;
  };

  const RunResult registered = run({"register", "-k", "KEY"});
  ASSERT_EQ(registered.exitCode, 0) << registered.out << registered.err;
  ASSERT_FALSE(std::filesystem::exists(home.file("localstorage")));
  setUp("after the first register");

  const RunResult gone = run({"unregister", "-y"});
  ASSERT_EQ(gone.exitCode, 0) << gone.out << gone.err;
  ASSERT_EQ(run({"register", "-k", "KEY"}).exitCode, 0);
  setUp("after unregister and register again");
}

}  // namespace
}  // namespace corvanel
