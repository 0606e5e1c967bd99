// The integration table is the one list of integrations: a row added with a number out of
// sequence, a shared config file, a presence rule without its names or with a name the software
// search never reports would break the menus or the pass, often silently, so those mistakes are
// caught here (each row's record key: integration_record_key_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <type_traits>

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
    EXPECT_TRUE(configFiles.insert(row->configFile.fileName).second) << "config file used twice";
    EXPECT_TRUE(row->configFile.fileName.ends_with("_integration.conf"));
    EXPECT_FALSE(row->configFile.keys.empty()) << "its config file's keys are not named";
    // Each row has its typed parts: the pass reads the config only through them.
    ASSERT_NE(row->unit.readConfig, nullptr) << "no parts bound (bindUnit)";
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
    EXPECT_TRUE(row->unit.hasQuickTest() || row->hasNoTest);
    // The record its collector returns is what the payload's member holds.
    EXPECT_TRUE(integrationRecordTypeMatches(*row)) << "the collector returns another record";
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

// Sets the first field of a payload record (through the records' own visit) that can differ from
// its empty value; false when it found none.
template <class T>
bool markRecord(T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    value = !value;
    return true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    value += 1;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = "marked";
    return true;
  } else if constexpr (requires {
                         value.emplace();
                         value.reset();
                       }) {
    value.emplace();
    return true;
  } else if constexpr (requires { value.visit([](const auto&, const auto&) {}); }) {
    bool marked = false;
    // visit hands out const members of a record that is not itself const.
    value.visit([&](const auto&, const auto& member) {
      if (!marked) marked = markRecord(const_cast<std::remove_cvref_t<decltype(member)>&>(member));
    });
    return marked;
  } else {
    return false;
  }
}

// Marks the member of d named `key` in the payload ("nginx"), or every integration record
// (the members some row names) when key is empty.
void markMembers(Data& d, std::string_view key) {
  std::set<std::string_view> rowKeys;
  for (const IntegrationRow* row : integrationTable()) rowKeys.insert(integrationRecordKey(*row));
  d.visit([&](const char* name, const auto& member) {
    if (!rowKeys.contains(name) || (!key.empty() && key != name)) return;
    EXPECT_TRUE(markRecord(const_cast<std::remove_cvref_t<decltype(member)>&>(member)))
        << name << ": no field this test can set";
  });
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The pass takes over from each integration's own scratch record only the member its row names;
// a row pointing at another's member would post one integration's figures under another's key
// and drop its own.
TEST(IntegrationTable, EachRowMovesItsOwnRecord) {
  const auto encoded = [](const Data& d) {
    serverData doc;
    doc.Data = d;
    return encodeServerData(doc).value_or("unencodable");
  };
  Data from;
  markMembers(from, "");
  for (const IntegrationRow* row : integrationTable()) {
    SCOPED_TRACE(std::string(row->statusName));
    const std::string_view key = integrationRecordKey(*row);
    // The row's own record is the one named after it ("Disk_Health": "disk_health").
    EXPECT_EQ(key, lowerCase(row->statusName)) << "the row's record is not its own";
    Data want;
    markMembers(want, key);
    ASSERT_NE(encoded(want), encoded(Data{})) << "marking " << key << " changed nothing";
    Data scratch = from, into;
    moveIntegrationRecord(*row, scratch, into);
    EXPECT_EQ(encoded(into), encoded(want));
  }
}

}  // namespace
}  // namespace corvanel
