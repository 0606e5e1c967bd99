// The posted document: the empty values and a few filled members against hand-written bytes.
// The names and order of all its members are held by the golden payload test.
#include "integrations/payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvanel {
namespace {

using ordered = nlohmann::ordered_json;

ordered encodeAndParse(const serverData& d) {
  const auto text = encodeServerData(d);
  EXPECT_TRUE(text.has_value());
  // nlohmann rejects invalid UTF-8 and every other malformation: a strict reader.
  return ordered::parse(text.value_or("null"));
}

TEST(Payload, EmptyValues) {
  const ordered data = encodeAndParse(serverData{})["data"];
  // Lists and maps never created are null; the host maps are always objects.
  for (const char* key : {"ips", "all_processes", "softwares", "services", "log"}) {
    EXPECT_TRUE(data[key].is_null()) << key;
  }
  EXPECT_TRUE(data["processes"]["cpu_consumer"].is_null());
  EXPECT_EQ(data["statistics"]["cpu_usage"], ordered::object());
  EXPECT_EQ(data["statistics"]["disk_io"]["partitions"], ordered::object());
  EXPECT_EQ(data["statistics"]["nested_disk_io"]["partitions"], ordered::object());
  for (const auto& [k, v] : data["iis"].items()) {
    if (k == "skip") {
      EXPECT_EQ(v, false);
    } else {
      EXPECT_EQ(v, "") << k;
    }
  }
}

TEST(Payload, FilledMembersAsBytes) {
  serverData d;
  d.Version = "2.8.2";
  d.Logs = {"2026/12/14 08:00:00 line "};
  Statistics& st = d.Data.Statistics;
  st.CpuLoadAverage = {1, 0.5, 0.30000000000000004};
  for (int i = 1; i <= 12; ++i) st.CpuUsage["cpu" + std::to_string(i)] = i;
  st.CpuUsage["average"] = 6.5;
  st.MemoryUsage.Total = std::numeric_limits<std::uint64_t>::max();
  SingleProcess p;
  p.Pid = 42;
  p.Name = "sh";
  p.CreateTime = 1'700'000'000'123;
  p.Cmd = "a && b > c \"q\" \\ \x01\xff";
  p.Status = std::vector<std::string>{"sleep"};
  d.Data.AllProcesses = std::vector<SingleProcess>{p};
  d.Data.Log = std::vector<SendDataLog>{{1010, "x<y"}};
  d.Data.IntegrationsStatus = std::vector<IntegrationStatus>{{"Netstat", 1, 1, 1}};

  const auto text = encodeServerData(d);
  ASSERT_TRUE(text.has_value());
  const auto contains = [&](const std::string& part) {
    EXPECT_NE(text->find(part), std::string::npos) << part << "\nin\n" << *text;
  };
  contains(R"("cpu_load_average":{"1min":1,"5min":0.5,"15min":0.30000000000000004})");
  contains(
      R"("cpu_usage":{"average":6.5,"cpu1":1,"cpu10":10,"cpu11":11,"cpu12":12,"cpu2":2,"cpu3":3,)");
  contains(R"("total":18446744073709551615,)");
  contains(
      R"("all_processes":[{"pid":42,"name":"sh","create_time":1700000000123,"parent":0,"cpu_usage":0,)"
      R"("memory_usage":0,"cmd":"a \u0026\u0026 b \u003e c \"q\" \\ \u0001\ufffd","threads":0,)"
      R"("username":"","status":["sleep"]}])");
  contains(R"("log":[{"type_id":1010,"message":"x\u003cy"}])");
  contains(
      R"("integrations_status":[{"type_id":"Netstat","exists":1,"config_status":1,"status":1}])");
  EXPECT_TRUE(
      text->ends_with(R"(,"version":"2.8.2","logs":["2026/12/14 08:00:00 line "],"platform":0})"));
  // The command line reads back as the intended text (the bad byte as U+FFFD).
  const ordered doc = ordered::parse(*text);
  EXPECT_EQ(doc["data"]["all_processes"][0]["cmd"], "a && b > c \"q\" \\ \x01\xef\xbf\xbd");
}

TEST(Payload, NonFiniteFloatFailsTheWholeDocument) {
  serverData d;
  d.Data.Statistics.CpuUsage["cpu1"] = std::nan("");
  const auto text = encodeServerData(d);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "json: unsupported value: NaN");
  d.Data.Statistics.CpuUsage["cpu1"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(encodeServerData(d).error().message, "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace corvanel
