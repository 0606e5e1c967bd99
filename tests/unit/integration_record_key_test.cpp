// Each row's record name in the payload, as `check` shows it: the name the payload itself
// writes, one per row; Redis and KeyDB share a record type and must still come out apart.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "integrations/registry.h"
#include "integrations/payload.h"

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

}  // namespace
}  // namespace corvanel
