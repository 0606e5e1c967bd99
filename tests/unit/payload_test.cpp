// The posted document: member order of serverData and Data and the host records as the node
// reads them, the empty values, and a few filled members against hand-written bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integrations/payload.h"

namespace corvanel {
namespace {

using ordered = nlohmann::ordered_json;

std::vector<std::string> keysOf(const ordered& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

ordered encodeAndParse(const serverData& d) {
  const auto text = encodeServerData(d);
  EXPECT_TRUE(text.has_value());
  // nlohmann rejects invalid UTF-8 and every other malformation: a strict reader.
  return ordered::parse(text.value_or("null"));
}

TEST(Payload, MemberOrderOfTheDocument) {
  serverData d;
  d.Data.Statistics.Network["eth0"] = {};
  d.Data.Statistics.DiskUsage["sda1"] = {};
  d.Data.Statistics.NestedDiskIO.Partitions["sda"].Partitions["sda1"] = {};
  d.Data.Processes.CpuConsumer.emplace(1);
  d.Data.Processes.MemoryConsumer.emplace(1);
  d.Data.AllProcesses.emplace(1);
  d.Data.Services.emplace(1);
  d.Data.Log.emplace(1);
  d.Data.IntegrationsStatus.emplace(1);
  const ordered doc = encodeAndParse(d);

  EXPECT_THAT(keysOf(doc), ::testing::ElementsAre("data", "version", "logs", "platform"));
  const ordered& data = doc["data"];
  EXPECT_THAT(keysOf(data),
              ::testing::ElementsAre(
                  "description", "statistics", "ips", "processes", "all_processes", "softwares",
                  "services", "log", "integrations_status", "netstat", "docker", "mysql", "nginx",
                  "apache", "supervisor", "fpm", "redis", "keydb", "mongo", "haproxy", "postgresql",
                  "iis", "varnish", "disk_health", "rabbitmq", "couchdb"));
  EXPECT_THAT(keysOf(data["description"]),
              ::testing::ElementsAre("hostname", "os", "uptime", "timezone", "cpu", "type"));
  EXPECT_THAT(keysOf(data["description"]["cpu"]), ::testing::ElementsAre("model_name", "total"));
  const ordered& st = data["statistics"];
  EXPECT_THAT(keysOf(st),
              ::testing::ElementsAre("cpu_load_average", "cpu_usage", "memory_usage", "disk_usage",
                                     "disk_io", "nested_disk_io", "network"));
  EXPECT_THAT(keysOf(st["cpu_load_average"]), ::testing::ElementsAre("1min", "5min", "15min"));
  EXPECT_THAT(keysOf(st["memory_usage"]),
              ::testing::ElementsAre("free", "used", "total", "cache", "buffers"));
  EXPECT_THAT(keysOf(st["disk_usage"]["sda1"]),
              ::testing::ElementsAre("total", "used", "free", "used_percent"));
  EXPECT_THAT(keysOf(st["disk_io"]), ::testing::ElementsAre("read", "write", "partitions"));
  EXPECT_THAT(keysOf(st["nested_disk_io"]["partitions"]["sda"]),
              ::testing::ElementsAre("read", "write", "partitions"));
  EXPECT_THAT(keysOf(st["nested_disk_io"]["partitions"]["sda"]["partitions"]["sda1"]),
              ::testing::ElementsAre("read", "write"));
  EXPECT_THAT(keysOf(st["network"]["eth0"]),
              ::testing::ElementsAre("sent", "received", "packets_in", "packets_out", "dropped_in",
                                     "dropped_out"));
  EXPECT_THAT(keysOf(data["processes"]), ::testing::ElementsAre("cpu_consumer", "memory_consumer"));
  EXPECT_THAT(keysOf(data["processes"]["cpu_consumer"][0]),
              ::testing::ElementsAre("cpu_usage", "pid", "cmd", "name"));
  EXPECT_THAT(keysOf(data["processes"]["memory_consumer"][0]),
              ::testing::ElementsAre("memory_usage", "pid", "cmd", "name"));
  EXPECT_THAT(keysOf(data["all_processes"][0]),
              ::testing::ElementsAre("pid", "name", "create_time", "parent", "cpu_usage",
                                     "memory_usage", "cmd", "threads", "username", "status"));
  EXPECT_THAT(keysOf(data["services"][0]),
              ::testing::ElementsAre("name", "load", "active", "status", "description"));
  EXPECT_THAT(keysOf(data["log"][0]), ::testing::ElementsAre("type_id", "message"));
  EXPECT_THAT(keysOf(data["integrations_status"][0]),
              ::testing::ElementsAre("type_id", "exists", "config_status", "status"));
  EXPECT_EQ(data["iis"].size(), 97u);
  EXPECT_EQ(doc["version"], "");  // filled by whoever builds the snapshot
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
