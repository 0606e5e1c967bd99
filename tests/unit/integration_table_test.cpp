// The integration table is the one list of integrations: a row added with a number out of
// sequence, a shared config file or a presence rule without its names would break the menus or
// the pass, so those mistakes are caught here.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvanel
