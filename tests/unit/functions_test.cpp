// Size texts, the non-public network table, the disk filter, stringToInt, lastLines, sortMap.
#include "base/functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/send_data_log.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

// Searches for the leftmost digits directly followed by a unit. Units are powers of 1024 and the
// product is cut to whole bytes: 12.3kB = 12595.2 gives 12595. Zero means both a tiny size and a
// text that does not parse, so callers cannot tell 0.5B from GB.
TEST(SizeHumanReadableToBytes, Table) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"1.5GB", 1610612736},
      {"1.1GB", 1181116032},    // 1.1 read as a float: 26 above the exact product
      {"1.5.5GB", 5905580032},  // no match at 0; "5.5GB" from index 2
      {"12.34.56MB", 4781506},  // "12.3" then "4.56": the group is the last repetition
      {"12.3kB", 12595},
      {"512kb", 524288},
      {"3B", 3},
      {"0.5B", 0},
      {"100MB/s", 104857600},
      {"used 2KB of 10KB", 2048},  // leftmost match
      {"15EB", 17293822569102704640u},
      {"16EB", 0},  // 2^64
      {"1YB", 0},
      {"999999999999999999999999999999999999999999B", 0},  // beyond float range
      {"5KB|", 0},                                         // "|" belongs to the unit
      {"2GiB", 0},
      {"10 MB", 0},
      {"7", 0},
      {"GB", 0},
      {"", 0},
      {"\xd9\xa1\xd9\xa2KB", 0},  // Arabic-Indic digits are not \d
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sizeHumanReadableToBytes(c.text), c.bytes) << c.text;
  }
}

// Vector equality pins the order too. ::/0 already covers the narrower IPv6 entries, yet they must
// stay listed.
TEST(NotMartianIpNets, AllEntriesInOrderWithHostBitsCleared) {
  const std::vector<std::string> expected = {
      "0.0.0.0/8",       "10.0.0.0/8",
      "100.64.0.0/10",   "127.0.0.0/8",
      "169.254.0.0/16",  "172.16.0.0/12",
      "192.0.0.0/24",    "192.0.2.0/24",
      "192.168.0.0/16",  "198.18.0.0/15",
      "198.51.100.0/24", "203.0.113.0/24",
      "224.0.0.0/3",     "::/0",
      "::/96",           "::/128",
      "::1/128",         "::224.0.0.0/100",
      "::127.0.0.0/104", "::/104",
      "::255.0.0.0/104", "::/8",
      "200::/7",         "3ffe::/16",
      "2001:db8::/32",   "2002:e000::/20",
      "2002:7f00::/24",  "2002::/24",
      "2002:ff00::/24",  "2002:a00::/24",
      "2002:ac10::/28",  "2002:c0a8::/32",
      "fc00::/7",        "fe80::/10",
      "fec0::/10",       "ff00::/8",
  };
  std::vector<std::string> got;
  for (const IpNet& net : getNotMartianIpNets()) got.push_back(net.text());
  EXPECT_EQ(got, expected);
}

// With /23 the third octet 5 (binary 101) loses its last bit and becomes 4; with /33 just the top
// bit of the third group stays, so ffff becomes 8000.
TEST(ParseIpNet, ClearsHostBitsAndRejectsMalformed) {
  EXPECT_EQ(parseIpNet("10.1.2.3/8")->text(), "10.0.0.0/8");
  EXPECT_EQ(parseIpNet("192.168.5.77/23")->text(), "192.168.4.0/23");
  EXPECT_EQ(parseIpNet("2001:db8:ffff::1/33")->text(), "2001:db8:8000::/33");
  // A length of 96 fits 128-bit addresses only; folding this network to IPv4 would leave a length
  // above 32.
  EXPECT_EQ(parseIpNet("::ffff:10.0.0.1/96")->network.v4, false);  // written as IPv6, stays so
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/8x",
                          "10.0.0.0/", "10.0.0/8", "x/8", "/8", "10.0.0.0/ 8"}) {
    EXPECT_FALSE(parseIpNet(bad).has_value()) << bad;
  }
}

TEST(IpNetContains, BitwisePrefixAndFamily) {
  struct Case {
    const char* net;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"192.168.4.0/23", "192.168.4.0", true},
      {"192.168.4.0/23", "192.168.5.255", true},
      {"192.168.4.0/23", "192.168.6.0", false},
      {"192.168.4.0/23", "192.168.3.255", false},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // mapped counts as IPv4
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::", false},
      {"2002:ac10::/28", "2002:ac1f:ffff::", true},
      {"2002:ac10::/28", "2002:ac20::", false},
      {"::/0", "2a00:1450::1", true},
      {"::/0", "8.8.8.8", false},
      {"::/0", "::ffff:8.8.8.8", false},
      {"::/96", "::10.0.0.1", true},  // the compatible form stays IPv6
  };
  for (const Case& c : cases) {
    const std::optional<IpNet> net = parseIpNet(c.net);
    const std::optional<IpAddress> address = parseIpAddress(c.address);
    // Both are dereferenced next, so a row that does not parse must end the test.
    ASSERT_TRUE(net && address) << c.net << " " << c.address;
    EXPECT_EQ(net->contains(*address), c.inside) << c.net << " " << c.address;
  }
}

TEST(IsInNotMartianNets, Table) {
  struct Case {
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"100.64.1.1", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"127.0.0.1", true},
      {"10.200.3.4", true},
      {"172.31.0.1", true},
      {"172.32.0.1", false},
      {"169.254.10.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"2a00:1450::1", true},
      {"::1", true},
      {"fe80::1%eth0", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:192.168.1.1", true},
      {"not an address", false},
      {"", false},
      {"1.2.3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isInNotMartianNets(c.address), c.inside) << c.address;
  }
}

// Case-sensitive substring match: x/proc/y is filtered although /proc is not at its start, while
// /dev/LOOP0 and a bare loop0 pass.
TEST(DiskShouldBeFiltered, Table) {
  for (const char* name : {"/dev/loop0", "overlay", "/snap/core/1", "/proc", "snapd", "x/proc/y"}) {
    EXPECT_TRUE(diskShouldBeFiltered(name)) << name;
  }
  for (const char* name : {"/dev/sda1", "/dev/nvme0n1p2", "loop0", "/dev/LOOP0", "Overlay", ""}) {
    EXPECT_FALSE(diskShouldBeFiltered(name)) << name;
  }
}

TEST(StringToInt, ConvertsWithoutRecording) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  const Case cases[] = {{"0", 0},
                        {"+12", 12},
                        {"-7", -7},
                        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  // The log is shared by the process, so entries left by an earlier test would make the final
  // emptiness check fail.
  drainSendDataLog();
  for (const Case& c : cases) {
    const IntConversion r = stringToInt(c.text, "L", 1055);
    EXPECT_TRUE(r.ok) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_FALSE(r.error.has_value()) << c.text;
  }
  EXPECT_TRUE(drainSendDataLog().empty());
}

// The returned error lacks the label, while the recorded entry and the printed line carry it:
// parsing "12x": invalid syntax becomes L: parsing "12x": invalid syntax.
TEST(StringToInt, FailureIsPrintedAndRecorded) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"12x", "invalid syntax"},
      {" 12", "invalid syntax"},
      {"", "invalid syntax"},
      {"0x10", "invalid syntax"},
      {"1.0", "invalid syntax"},
      {"-", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
  };
  for (const Case& c : cases) {
    // Both stores are emptied for each row because the checks below expect exactly one entry and
    // one printed line.
    drainSendDataLog();
    clearCorvanelLogs();
    const IntConversion r = stringToInt(c.text, "L", 1055);
    const std::string line = std::string("L: parsing \"") + c.text + "\": " + c.reason;
    EXPECT_FALSE(r.ok) << c.text;
    // An out-of-range number gives 0 as well, not the nearest limit.
    EXPECT_EQ(r.value, 0) << c.text;
    ASSERT_TRUE(r.error.has_value()) << c.text;
    EXPECT_EQ("L: " + r.error->message, line);
    EXPECT_EQ(drainSendDataLog(), (std::vector<SendDataLog>{{1055, line}})) << c.text;
    const std::vector<std::string> logs = copyCorvanelLogs();
    ASSERT_EQ(logs.size(), 1u) << c.text;
    EXPECT_NE(logs[0].find(line), std::string::npos) << logs[0];
  }
  clearCorvanelLogs();
}

// The window is counted in bytes, so its start can fall inside a line. Line ends go, including the
// CR of a CRLF pair; blank lines stay as empty strings.
TEST(LastLines, ReadsTheLastThousandBytesAsLines) {
  testing::TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  std::string numbered;  // "line 0000\n" ... 10 bytes each, 2500 bytes in all
  for (int i = 0; i < 250; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "line %04d\n", i);
    numbered += buf;
  }
  std::vector<std::string> lastHundred;
  // 1000 bytes at 10 bytes a line are the last 100 lines, 150 to 249. Taking 9 characters leaves
  // out the line end.
  for (int i = 150; i < 250; ++i) lastHundred.push_back(numbered.substr(i * 10, 9));
  // Holds 999 characters, so that together with its line end it fills the window exactly.
  const std::string thousand(999, 'a');

  const Case cases[] = {
      {"", {}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\nthree", {"one", "two", "three"}},  // unterminated last line kept
      {"\n\nx\n", {"", "", "x"}},
      {numbered, lastHundred},              // 1000 bytes from a line start
      {thousand + "\n", {thousand}},        // exactly 1000 bytes
      {"b" + thousand + "\n", {thousand}},  // 1001 bytes: the first is not read
      {std::string(300, 'z'), {std::string(300, 'z')}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir.file("f" + std::to_string(n++));
    testing::writeFile(path, c.content);
    Result<std::vector<std::string>> r = lastLines(path);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.lines) << "case " << n - 1;
  }

  // The tail of a longer line comes first.
  const std::string path = dir.file("partial");
  // 1500 + 1 + 4 = 1505 bytes, so the window starts at offset 505 and 1500 - 505 = 995 of the p
  // characters remain. The cut line is kept, not dropped.
  testing::writeFile(path, std::string(1500, 'p') + "\nend\n");
  Result<std::vector<std::string>> r = lastLines(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::string>{std::string(995, 'p'), "end"}));
}

// The error names the step that failed: a missing path stops at stat, while a directory passes
// stat and fails when read.
TEST(LastLines, Failures) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing");
  Result<std::vector<std::string>> r = lastLines(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stat " + missing + ": no such file or directory");

  const std::string directory = dir.path().string();
  r = lastLines(directory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + directory + ": is a directory");
}

// Equal values count once towards n, so n = 2 over a=3, b=1, c=3, d=2 gives a and d, not a and c.
// A larger n gives what there is.
TEST(SortMap, LargestFirstTiesCollapseToSmallestName) {
  struct Case {
    std::map<std::string, double> values;
    std::size_t n;
    std::vector<StringFloat> want;
  };
  // NaN equals nothing, itself included, so it cannot be ranked; such entries are left out even
  // when n has room.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {{{"a", 3}, {"b", 1}, {"c", 3}, {"d", 2}}, 2, {{"a", 3}, {"d", 2}}},
      {{{"z", 5}, {"m", 5}, {"b", 5}}, 3, {{"b", 5}}},
      {{{"a", 3}, {"b", 1}, {"c", 3}, {"d", 2}}, 10, {{"a", 3}, {"d", 2}, {"b", 1}}},
      {{{"x", -1.5}, {"y", 0}, {"w", 2.25}}, 3, {{"w", 2.25}, {"y", 0}, {"x", -1.5}}},
      {{{"a", nan}, {"b", 1}, {"c", nan}}, 5, {{"b", 1}}},
      {{{"a", 1}}, 0, {}},
      {{}, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sortMap(c.values, c.n), c.want);
  }
}

}  // namespace
}  // namespace corvanel
