// The integration table is the one list of integrations: a row added with a number out of
// sequence, a shared config file, a presence rule without its names or with a name the software
// search never reports would break the menus or the pass, often silently, so those mistakes are
// caught here (each row's record key: integration_record_key_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "integrations/registry.h"
#include "stats/host/service_list.h"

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
    // The pass tests every configured row: without a quick test or hasNoTest its status
    // could never be 1.
    EXPECT_TRUE(row->quickTest != nullptr || row->hasNoTest);
  }
}

TEST(IntegrationTable, MenuNumbersRunFromOneWithoutGaps) {
  const auto rows = menuRows();
  ASSERT_FALSE(rows.empty());
  std::set<std::string_view> labels, shortNames;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->menuNumber, static_cast<int>(i + 1)) << rows[i]->menuLabel;
    EXPECT_TRUE(labels.insert(rows[i]->menuLabel).second) << rows[i]->menuLabel;
    EXPECT_TRUE(shortNames.insert(rows[i]->shortName).second) << rows[i]->shortName;
  }
}

// A name the software search does not look for is never in the pass's list, so the row's
// "exists" would stay 0 on every host without any other test failing.
TEST(IntegrationTable, SoftwareListedNamesAreSearchedFor) {
  const auto& searched = softwareNames();
  std::set<std::string_view> distinct;
  for (std::string_view name : searched) {
    // An empty entry (a name removed without the count) would match every process line.
    EXPECT_FALSE(name.empty()) << "empty name in the software list";
    EXPECT_TRUE(distinct.insert(name).second) << name << " listed twice";
  }
  for (const IntegrationRow* row : integrationTable()) {
    if (row->presence != Presence::SoftwareListed) continue;
    for (std::string_view name : row->names) {
      if (name.empty()) continue;
      EXPECT_TRUE(std::ranges::find(searched, name) != searched.end())
          << row->statusName << " needs \"" << name << "\", which the software search omits";
    }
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
