// Each row's record name in the payload, as `check` shows it: the name the payload itself
// writes, one per row; Redis and KeyDB share a record type and must still come out apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "integrations/payload.h"
#include "integrations/registry.h"

namespace corvanel {
namespace {

TEST(IntegrationRecordKey, IsThePayloadsOwnNameOnePerRow) {
  const auto text = encodeServerData(serverData{});
  ASSERT_TRUE(text);
  const auto data = nlohmann::ordered_json::parse(*text)["data"];
  std::set<std::string> seen;
  for (const IntegrationRow* row : integrationTable()) {
    const std::string key(integrationRecordKey(*row));
    EXPECT_TRUE(data.contains(key)) << row->statusName << ": " << key;
    EXPECT_TRUE(seen.insert(key).second) << key;
  }
  const auto keyOf = [](std::string_view status) {
    for (const IntegrationRow* row : integrationTable()) {
      if (row->statusName == status) return std::string(integrationRecordKey(*row));
    }
    return std::string("(no row)");
  };
  EXPECT_EQ(keyOf("Redis"), "redis");
  EXPECT_EQ(keyOf("Keydb"), "keydb");
  EXPECT_EQ(keyOf("Fpm"), "fpm");
  EXPECT_EQ(keyOf("Disk_Health"), "disk_health");
  EXPECT_EQ(keyOf("HAProxy"), "haproxy");
}

// Every integration record the document carries after the status list is some row's: one without
// a row would be posted empty on every host with nothing else failing.
TEST(IntegrationRecordKey, EveryIntegrationRecordOfThePayloadHasItsRow) {
  const auto text = encodeServerData(serverData{});
  ASSERT_TRUE(text);
  const auto data = nlohmann::ordered_json::parse(*text)["data"];
  std::set<std::string> rowKeys;
  for (const IntegrationRow* row : integrationTable()) {
    rowKeys.insert(std::string(integrationRecordKey(*row)));
  }
  bool afterStatus = false;
  std::set<std::string> records;
  for (const auto& [key, value] : data.items()) {
    if (afterStatus) records.insert(key);
    afterStatus = afterStatus || key == "integrations_status";
  }
  EXPECT_EQ(records, rowKeys);
}

}  // namespace
}  // namespace corvanel
