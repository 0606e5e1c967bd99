// The integration table is the one list of integrations: a row added with a number out of
// sequence, a shared config file or a presence rule without its names would break the menus or
// the pass, so those mistakes are caught here.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "integrations/registry.h"

namespace corvanel {
namespace {

TEST(IntegrationTable, RowsAreConsistent) {
  std::set<std::string_view> configFiles;
  std::set<std::string_view> statusNames;
  for (const IntegrationRow* row : integrationTable()) {
    SCOPED_TRACE(std::string(row->statusName));
    EXPECT_TRUE(statusNames.insert(row->statusName).second) << "status name used twice";
    EXPECT_TRUE(configFiles.insert(row->configFile).second) << "config file used twice";
    EXPECT_TRUE(row->configFile.ends_with("_integration.conf"));
    switch (row->presence) {
      case Presence::CommandFound:
      case Presence::SoftwareListed:
        EXPECT_FALSE(row->names[0].empty()) << "presence rule without names";
        break;
      case Presence::Probe:
        EXPECT_NE(row->probe, nullptr);
        break;
      case Presence::Always:
        break;
    }
    if (row->menuNumber > 0) {
      EXPECT_FALSE(row->menuLabel.empty());
      EXPECT_FALSE(row->shortName.empty());
    }
    // A row that collects must have a way to pass its quick test.
    if (row->collect != nullptr) {
      EXPECT_TRUE(row->quickTest != nullptr || row->hasNoTest);
    }
  }
}

TEST(IntegrationTable, MenuNumbersRunFromOneWithoutGaps) {
  const auto rows = menuRows();
  ASSERT_EQ(rows.size(), 16u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->menuNumber, static_cast<int>(i + 1)) << rows[i]->menuLabel;
  }
}

// The pass takes over from each integration's own scratch record only the member its row names;
// a row pointing at another's member would post one integration's figures under another's key
// and drop its own.
TEST(IntegrationTable, EachRowMovesItsOwnRecord) {
  // Per status name, a change that sets its record apart from the empty one.
  const std::map<std::string_view, std::function<void(Data&)>> mark{
      {"Docker", [](Data& d) { d.Docker.Skip = true; }},
      {"Netstat", [](Data& d) { d.Netstat.Ports.emplace(); }},
      {"Mysql", [](Data& d) { d.Mysql.ThreadsCount = "1"; }},
      {"Nginx", [](Data& d) { d.Nginx.Skip = true; }},
      {"Apache", [](Data& d) { d.Apache.Skip = true; }},
      {"Supervisor", [](Data& d) { d.Supervisor.Proc.emplace(); }},
      {"Fpm", [](Data& d) { d.Fpm.Pool = "www"; }},
      {"Redis", [](Data& d) { d.Redis.Keys.emplace(); }},
      {"Keydb", [](Data& d) { d.Keydb.Keys.emplace(); }},
      {"Mongo", [](Data& d) { d.Mongo.ConnCurrent = "1"; }},
      {"HAProxy", [](Data& d) { d.HAProxy.Skip = true; }},
      {"Postgresql", [](Data& d) { d.Postgresql.ActiveConnections = "1"; }},
      {"IIS", [](Data& d) { d.Iis.Skip = true; }},
      {"Varnish", [](Data& d) { d.Varnish.Cpu = "1"; }},
      {"Disk_Health", [](Data& d) { d.DiskHealth.Skip = true; }},
      {"RabbitMQ", [](Data& d) { d.Rabbitmq.Skip = true; }},
      {"CouchDB", [](Data& d) { d.Couchdb.Skip = true; }},
  };
  const auto encoded = [](const Data& d) {
    serverData doc;
    doc.Data = d;
    return encodeServerData(doc).value_or("unencodable");
  };
  ASSERT_EQ(mark.size(), integrationTable().size());
  for (const IntegrationRow* row : integrationTable()) {
    SCOPED_TRACE(std::string(row->statusName));
    Data from;
    for (const auto& [name, set] : mark) set(from);
    Data into, want;
    mark.at(row->statusName)(want);
    moveIntegrationRecord(*row, from, into);
    EXPECT_EQ(encoded(into), encoded(want));
  }
}

}  // namespace
}  // namespace corvanel
