// The HAProxy statistics CSV: the RFC 4180 reader, the header names, the mapping of rows into
// proxies and servers (on the captured page and on broken ones) and the typed URL's CSV form.
// The HTTP side is exercised against the real server by the servers tests.
#include "integrations/haproxy/haproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integrations/haproxy/stats_csv.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Row = std::map<std::string, std::string>;

std::string fixture() {
  return testing::readFile(std::string(CORVANEL_FIXTURES) + "/haproxy/stats.csv");
}

TEST(HaproxyCsv, CapturedPage) {
  const auto proxies = parseHaproxyCsv(fixture());
  ASSERT_TRUE(proxies) << proxies.error().message;
  std::vector<std::string> names;
  for (const auto& [name, servers] : *proxies) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("app", "origin", "stats", "web"));
  const auto& app = proxies->at("app");
  ASSERT_EQ(app.size(), 3u);
  const Row& app2 = app.at("app2");
  EXPECT_EQ(app2.at("pxname"), "app");
  EXPECT_EQ(app2.at("svname"), "app2");
  EXPECT_EQ(app2.at("status"), "UP");
  EXPECT_EQ(app2.at("check_status"), "L4OK");
  EXPECT_EQ(app2.at("check_desc"), "Layer4 check passed");
  EXPECT_EQ(app2.at("stot"), "4");
  EXPECT_EQ(app2.at("h1_spliced_bytes_out"), "");
  EXPECT_EQ(app.at("app1").at("status"), "no check");
  EXPECT_EQ(app.at("BACKEND").at("stot"), "8");
  EXPECT_EQ(proxies->at("web").at("FRONTEND").at("status"), "OPEN");
  // 129 header cells: the unnamed "-" column and the empty one after the last "," are left out.
  for (const auto& [proxy, servers] : *proxies) {
    for (const auto& [server, row] : servers) {
      EXPECT_EQ(row.size(), 127u) << proxy << "/" << server;
      EXPECT_FALSE(row.contains("")) << proxy << "/" << server;
      EXPECT_FALSE(row.contains("-")) << proxy << "/" << server;
    }
  }
}

TEST(HaproxyCsv, ReaderAccepts) {
  struct Case {
    std::string name, text;
    std::vector<CsvRecord> want;
  };
  const std::vector<Case> cases{
      {"empty", "", {}},
      {"comment-like header is a record", "# a,b,\n1,2,\n", {{"# a", "b", ""}, {"1", "2", ""}}},
      {"no final line end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"blank lines skipped", "\na,b\n\r\n\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"leading blanks kept", " a, b\n", {{" a", " b"}}},
      {"quoted separator, quote and line ends",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n\"l1\r\nl2\n\",\"\"\n",
       {{"a", "b"}, {"x,y", "say \"hi\""}, {"l1\nl2\n", ""}}},
      {"lone carriage return is data", "a\rb,c\n", {{"a\rb", "c"}}},
      {"blank-only line is a field", " \n", {{" "}}},
  };
  for (const Case& c : cases) {
    const auto records = readCsv(c.text);
    ASSERT_TRUE(records) << c.name << ": " << records.error().message;
    EXPECT_EQ(*records, c.want) << c.name;
  }
}

TEST(HaproxyCsv, ReaderRefuses) {
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases{
      {"bare quote", "# pxname,svname,\nbe,a\"b,\n",
       "parse error on line 2, column 5: bare \" in non-quoted field"},
      {"quote after leading blank", "a, \"b\"\n",
       "parse error on line 1, column 4: bare \" in non-quoted field"},
      {"text after the closing quote", "\"a\"b,c\n",
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"quote never closed", "a,b\n\"open,\nx\n",
       "parse error on line 2, column 1: extraneous or missing \" in quoted-field"},
      {"short record", "# pxname,svname,status,\nfe,FRONTEND,OPEN\n",
       "record on line 2: wrong number of fields"},
      {"long record after a blank line", "a,b\n\n1,2,3\n",
       "record on line 3: wrong number of fields"},
  };
  for (const Case& c : cases) {
    const auto records = readCsv(c.text);
    ASSERT_FALSE(records) << c.name;
    EXPECT_EQ(records.error().message, c.error) << c.name;
  }
}

TEST(HaproxyCsv, HeaderNames) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"# pxname", "pxname"},
      {"check_status", "check_status"},
      {"-", ""},
      {"", ""},
      {" svname\t", "svname"},
      {"_x_", "x"},
      {"(a.b)!", "a.b"},
      {"h2_x2", "h2_x2"},
  };
  for (const auto& [cell, want] : cases) EXPECT_EQ(cleanCsvHeaderName(cell), want) << cell;
}

TEST(HaproxyCsv, RowsByProxyAndServer) {
  struct Case {
    std::string name, body;
    HaproxyProxies want;
  };
  const std::vector<Case> cases{
      {"usual layout",
       "# pxname,svname,\nfe,FRONTEND,\n",
       {{"fe", {{"FRONTEND", {{"pxname", "fe"}, {"svname", "FRONTEND"}}}}}}},
      {"same server name in two backends",
       "# pxname,svname,scur,\na,web1,1,\nb,web1,2,\n",
       {{"a", {{"web1", {{"pxname", "a"}, {"svname", "web1"}, {"scur", "1"}}}}},
        {"b", {{"web1", {{"pxname", "b"}, {"svname", "web1"}, {"scur", "2"}}}}}}},
      {"later row replaces",
       "pxname,svname,scur\na,s,1\na,s,2\n",
       {{"a", {{"s", {{"pxname", "a"}, {"svname", "s"}, {"scur", "2"}}}}}}},
      {"header only", "# pxname,svname,\n", {}},
      {"no pxname column: rows dropped", "# name,svname,\nfe,FRONTEND,\n", {}},
      {"no svname column",
       "pxname,scur\nfe,3\n",
       {{"fe", {{"", {{"pxname", "fe"}, {"scur", "3"}}}}}}},
      {"quoted cell kept as text",
       "pxname,svname,desc\nfe,s,\"a, \"\"b\"\"\"\n",
       {{"fe", {{"s", {{"pxname", "fe"}, {"svname", "s"}, {"desc", "a, \"b\""}}}}}}},
  };
  for (const Case& c : cases) {
    const auto [h, error] = parseHaproxyStats(c.body);
    EXPECT_FALSE(error) << c.name;
    ASSERT_TRUE(h.Proxies) << c.name;  // present, even when empty
    EXPECT_EQ(*h.Proxies, c.want) << c.name;
    EXPECT_FALSE(h.Skip) << c.name;
  }
}

TEST(HaproxyCsv, BrokenPageSkips) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"# pxname,svname,scur,\nfe,FRONTEND,\n", "record on line 2: wrong number of fields"},
      {"# pxname,svname,\nbe,a\"b,\n",
       "parse error on line 2, column 5: bare \" in non-quoted field"},
  };
  for (const auto& [body, reason] : cases) {
    const auto [h, error] = parseHaproxyStats(body);
    EXPECT_EQ(h, (Haproxy{.Proxies = std::nullopt, .Skip = true})) << body;
    ASSERT_TRUE(error) << body;
    EXPECT_EQ(error->message, "unable to parse haproxy stats: " + reason);
  }
}

TEST(HaproxyUri, CsvQueryReplacesTheTypedOne) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"http://127.0.0.1:8404", "http://127.0.0.1:8404?stats;csv;norefresh"},
      {"http://127.0.0.1:8404/stats", "http://127.0.0.1:8404/stats?stats;csv;norefresh"},
      {"http://h/stats;csv", "http://h/stats;csv?stats;csv;norefresh"},
      {"http://h/stats?x=1?y", "http://h/stats?stats;csv;norefresh"},
      {"http://h/?", "http://h/?stats;csv;norefresh"},
      {"", "?stats;csv;norefresh"},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(haproxyStatsUri(typed), want) << typed;
}

}  // namespace
}  // namespace corvanel
