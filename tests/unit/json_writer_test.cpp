// The payload's JSON writer against hand-written bytes: float and integer texts, string escaping
// and invalid UTF-8, comma placement, NaN/Inf failure, records through writeValue, JsonValue
// trees, re-indenting, and strict-parser round trips of hostile process command lines.
#include "stats/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "stats/json_encode.h"
#include "stats/json_value.h"

namespace corvanel {
namespace {

using namespace std::string_literals;

// ---- numbers ---------------------------------------------------------------------------------

struct NumberCase {
  double value;
  const char* text;
};

// Magnitudes from 1e-6 up to, but not including, 1e21 are written as plain decimals, and
// everything outside uses an exponent. So 1e-6 gives "0.000001" while 9.99e-7 keeps its exponent
// form. Zero is plain too, and negative zero keeps its sign.
TEST(JsonWriterNumber, FormatsShortestRoundTripText) {
  // The digits are the shortest that read back to the same double: 0.1 + 0.2 needs 17 of them. The
  // largest double below 1e21 needs only 16 nines, which are then padded with five zeros to reach
  // its 21 digits.
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100.0, "100"},
      {123.0, "123"},
      {0.5, "0.5"},
      {-1.5, "-1.5"},
      {12.5, "12.5"},
      {3.14159, "3.14159"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000123, "0.000123"},
      {1e-5, "0.00001"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9007199254740992.0, "9007199254740992"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // The free function and the writer are both checked, so the two ways to format a number cannot
    // drift apart.
    EXPECT_EQ(formatJsonNumber(c.value), c.text) << "value " << c.text;
    JsonWriter w;
    w.number(c.value);
    EXPECT_EQ(w.text(), c.text);
    EXPECT_FALSE(w.failed());
  }
}

TEST(JsonWriterNumber, RandomDoublesReadBackExactly) {
  // The fixed seed makes every run test the same values, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    // Random bits rather than random numbers reach the whole exponent range, very small and very
    // large values included. memcpy is the way to reinterpret them without breaking the aliasing
    // rules.
    std::memcpy(&v, &bits, sizeof v);
    // Some bit patterns are NaN or infinite; these have no JSON number and are covered by the next
    // test.
    if (!std::isfinite(v)) continue;
    const std::string text = formatJsonNumber(v);
    const double back = std::strtod(text.c_str(), nullptr);
    // Compared as bytes because == would treat 0 and -0 as equal.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    // A strict parser takes the text as a JSON number.
    ASSERT_TRUE(nlohmann::json::accept(text)) << text;
    // No "+" before the digits, no leading zeros in the exponent.
    const auto e = text.find('e');
    if (e != std::string::npos) {
      ASSERT_TRUE(text[e + 1] == '+' || text[e + 1] == '-') << text;
      // The character at e + 1 is the sign, so e + 2 is the first digit of the exponent: "1e-7" is
      // right, "1e-07" is not.
      ASSERT_NE(text[e + 2], '0') << text;
      const double a = std::fabs(v);
      ASSERT_TRUE(a < 1e-6 || a >= 1e21) << text;
    }
  }
}

// JSON has no text for these values, so the writer puts 0 in their place. The document keeps its
// structure and element count, but the writer remembers the failure, so callers must check
// failed() and not judge by the text.
TEST(JsonWriterNumber, NanAndInfinitiesKeepShapeAndMarkFailure) {
  {
    JsonWriter w;
    w.beginArray();
    w.number(1.5);
    w.number(std::numeric_limits<double>::quiet_NaN());
    w.number(std::numeric_limits<double>::infinity());
    w.endArray();
    EXPECT_EQ(w.text(), "[1.5,0,0]");
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.failure(), "json: unsupported value: NaN");  // The first one counts.
  }
  {
    JsonWriter w;
    // Each block uses a new writer, because the first failure is the one kept and would hide the
    // text for this value.
    w.number(std::numeric_limits<double>::infinity());
    EXPECT_EQ(w.text(), "0");
    EXPECT_EQ(w.failure(), "json: unsupported value: +Inf");
  }
  {
    JsonWriter w;
    w.beginObject();
    w.key("x");
    w.number(-std::numeric_limits<double>::infinity());
    w.endObject();
    EXPECT_EQ(w.text(), R"({"x":0})");
    EXPECT_EQ(w.failure(), "json: unsupported value: -Inf");
  }
  JsonWriter fine;
  fine.number(2.0);
  EXPECT_FALSE(fine.failed());
  EXPECT_EQ(fine.failure(), "");
  // The free function has no place to record a failure, so its "0" cannot be told from a real
  // zero.
  EXPECT_EQ(formatJsonNumber(std::numeric_limits<double>::quiet_NaN()), "0");
}

// Integers keep every digit. The 64-bit limits lie far beyond 2^53, where a detour through double
// would round them, and the largest unsigned value does not fit integer() at all.
TEST(JsonWriterNumber, Integers) {
  JsonWriter w;
  w.beginArray();
  w.integer(0);
  w.integer(-42);
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(std::numeric_limits<std::int64_t>::max());
  w.unsignedInteger(0);
  w.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
  w.endArray();
  EXPECT_EQ(w.text(), "[0,-42,-9223372036854775808,9223372036854775807,0,18446744073709551615]");
}

// ---- strings ---------------------------------------------------------------------------------

struct StringCase {
  // A std::string rather than a C string, because some inputs contain a zero byte, which would end
  // a C string early.
  std::string input;
  std::string json;
};

TEST(JsonWriterString, EscapesAndReplaces) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\x08", R"("\u0008")"},
      {"\x0c", R"("\u000c")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"x\xe2\x80\xa9y", R"("x\u2029y")"},
      // Valid multi-byte UTF-8 goes out as it is, a literal U+FFFD included.
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // U+2027, the neighbour of U+2028.
      // Each invalid byte becomes one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"a\xff\xfe b", R"("a\ufffd\ufffd b")"},
      {"ok\xe2\x82", R"("ok\ufffd\ufffd")"},                  // Truncated at the end.
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                    // Broken by an ASCII byte.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // Encoded surrogate U+D800.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // Overlong "/".
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // Overlong "/", three bytes.
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // Past U+10FFFF.
      {"\xf5", R"("\ufffd")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},  // Stray continuation bytes.
      {"\xc3\xa9\xff\xc3\xa9", "\"\xc3\xa9\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty buffer shows that the function appends and does not overwrite what
    // is there.
    std::string out = "prefix";
    appendJsonString(out, c.input);
    EXPECT_EQ(out, "prefix" + c.json) << "input " << testing::PrintToString(c.input);
    JsonWriter w;
    w.string(c.input);
    EXPECT_EQ(w.text(), c.json);
  }
}

TEST(JsonWriterString, KeysAreEscapedToo) {
  JsonWriter w;
  w.beginObject();
  // The quote, the "<" and the invalid byte are each treated just as they would be in a string
  // value.
  w.key("a\"b<\xff");
  w.integer(1);
  w.endObject();
  EXPECT_EQ(w.text(), R"({"a\"b\u003c\ufffd":1})");
}

// Command lines as /proc/<pid>/cmdline gives them: arbitrary bytes. The text must be JSON a
// strict parser accepts (nlohmann rejects invalid UTF-8) and reads back to the intended text.
TEST(JsonWriterString, HostileCommandLinesParseBackStrictly) {
  const std::string rep = "\xef\xbf\xbd";
  // In this table the json field holds the text expected after parsing, not the JSON itself. It
  // equals the input except where invalid bytes were replaced: the three bytes of an unfinished
  // four-byte character give three replacements.
  const StringCase cases[] = {
      {"/usr/bin/python3 -c \"print('a\\\\b')\"\t--flag\x01\x7f",
       "/usr/bin/python3 -c \"print('a\\\\b')\"\t--flag\x01\x7f"},
      {"cmd \xff\xfe arg\xc3", "cmd " + rep + rep + " arg" + rep},
      {"java -Dx=\"<a&b>\" \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xed\xa0\x80",
       "java -Dx=\"<a&b>\" \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 " + rep + rep + rep},
      {"nul\0sep\0args\0"s, "nul\0sep\0args\0"s},
      {"\\\"\\\\\"\n\r\x1b[31mred\x1b[0m", "\\\"\\\\\"\n\r\x1b[31mred\x1b[0m"},
      {"trail\\", "trail\\"},
      {"\xf0\x9f\x98", rep + rep + rep},
  };
  for (const auto& c : cases) {
    std::string json;
    appendJsonString(json, c.input);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), c.json) << json;
  }

  // Every byte value once: the low half comes back as it is, each high byte (none of them forms a
  // valid sequence with its neighbour) as one U+FFFD.
  std::string all;
  std::string want;
  // The counter is an int because an 8-bit type would wrap before reaching 256 and the loop would
  // not end.
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    if (b < 0x80) {
      want.push_back(static_cast<char>(b));
    } else {
      want += rep;
    }
  }
  std::string json;
  appendJsonString(json, all);
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(json));
  // That makes 128 bytes unchanged, followed by 128 replacements.
  EXPECT_EQ(parsed.get<std::string>(), want);
}

// ---- structure -------------------------------------------------------------------------------

TEST(JsonWriterStructure, PlacesCommas) {
  JsonWriter w(256);
  w.beginObject();
  w.key("a");
  w.integer(1);
  w.key("b");
  w.beginArray();
  w.integer(1);
  // Empty containers in the middle of an array are the delicate case: nothing goes inside them,
  // yet the element after each still needs its comma.
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.string("x");
  w.null();
  w.endArray();
  // Closing the array must bring back the state of the outer object, which already has members, so
  // a comma goes before this key.
  w.key("c");
  w.beginObject();
  w.key("d");
  w.boolean(true);
  w.key("e");
  w.boolean(false);
  w.key("f");
  w.beginArray();
  w.beginObject();
  w.key("g");
  w.number(0.5);
  w.endObject();
  w.beginObject();
  w.key("h");
  w.unsignedInteger(7);
  w.endObject();
  w.endArray();
  w.endObject();
  w.key("i");
  w.beginObject();
  w.endObject();
  w.endObject();
  EXPECT_EQ(w.text(),
            R"({"a":1,"b":[1,{},[],"x",null],"c":{"d":true,"e":false,"f":[{"g":0.5},{"h":7}]},)"
            R"("i":{}})");
  EXPECT_FALSE(w.failed());
  // The finished text is handed over to the caller, and the writer is not used again after this.
  const std::string taken = w.take();
  EXPECT_EQ(taken.front(), '{');
  EXPECT_EQ(taken.back(), '}');
}

// An array that is the first element of another gets no comma before it, and the second one does,
// so the writer has to keep this state for each level.
TEST(JsonWriterStructure, TopLevelArrays) {
  JsonWriter w;
  w.beginArray();
  w.beginArray();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.beginArray();
  w.integer(1);
  w.integer(2);
  w.endArray();
  w.endArray();
  EXPECT_EQ(w.text(), "[[[]],[1,2]]");
}

// ---- records ---------------------------------------------------------------------------------

struct Disk {
  std::string name;
  double used = 0;
  template <class V>
  void visit(V&& v) const {
    // The visitor is called once per member with its output name. The order of these calls, not
    // that of the fields, is what ends up in the JSON.
    v("name", name);
    v("used", used);
  }
};

// Holds one member for each shape writeValue must handle: integers of several widths, set and
// unset lists and maps, plain containers, a nested record and a free-form value. A new field
// appears in the output only if visit passes it on.
struct Report {
  std::string host;
  std::int64_t delta = 0;
  std::uint64_t bytes = 0;
  std::int32_t small = 0;
  // An 8-bit integer is a character type in C++, so the encoder must take care to write 200 as a
  // number and not as a character.
  std::uint8_t tiny = 0;
  bool up = false;
  double load = 0;
  // A List that was never filled is written as null, one that was set but is empty as []. Map
  // makes the same difference between null and {}, while the plain std containers below have no
  // unset state and give [] or {}.
  List<Disk> neverListed;
  List<Disk> noDisks;
  List<Disk> disks;
  List<std::string> tags;
  Map<int> neverMapped;
  Map<int> noCounters;
  Map<double> counters;
  std::map<std::string, double> cpus;
  std::map<std::string, int> emptyPlain;
  std::vector<int> ids;
  std::vector<int> noIds;
  Disk root;
  JsonValue extra;
  template <class V>
  void visit(V&& v) const {
    v("host", host);
    v("delta", delta);
    v("bytes", bytes);
    v("small", small);
    v("tiny", tiny);
    v("up", up);
    v("load", load);
    v("never_listed", neverListed);
    v("no_disks", noDisks);
    v("disks", disks);
    v("tags", tags);
    v("never_mapped", neverMapped);
    v("no_counters", noCounters);
    v("counters", counters);
    v("cpus", cpus);
    v("empty_plain", emptyPlain);
    v("ids", ids);
    v("no_ids", noIds);
    v("root", root);
    v("extra", extra);
  }
};

TEST(JsonEncode, RecordMembersInDeclaredOrder) {
  Report r;
  r.host = "web<1>";
  r.delta = -3;
  r.bytes = std::numeric_limits<std::uint64_t>::max();
  r.small = -7;
  r.tiny = 200;
  r.up = true;
  r.load = 0.25;
  // emplace() sets the list without adding anything, which turns null into [] in the output.
  r.noDisks.emplace();
  r.disks = std::vector<Disk>{{"/", 12.5}, {"/var", 1e-7}};
  r.tags = std::vector<std::string>{"a", "b\"c"};
  r.noCounters.emplace();
  // Given as b, a but written as a, b, since std::map keeps its keys sorted.
  r.counters = std::map<std::string, double>{{"b", 2.0}, {"a", 1.0}};
  // Keys sort by byte value, not in natural order: "Z" comes before "average", "cpu10" before
  // "cpu2", and the two-byte é after all the ASCII names.
  r.cpus = {{"cpu1", 1.0},    {"cpu10", 10.0}, {"cpu2", 2.0},
            {"average", 0.5}, {"Z", 26.0},     {"\xc3\xa9", 3.0}};
  r.ids = {3, 1, 2};
  r.root = {"rootfs", 100.0};
  r.extra = JsonValue(JsonValue::Object{{"k", JsonValue(true)}});

  JsonWriter w;
  writeValue(w, r);
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.text(),
            "{\"host\":\"web\\u003c1\\u003e\",\"delta\":-3,\"bytes\":18446744073709551615,"
            "\"small\":-7,\"tiny\":200,\"up\":true,\"load\":0.25,"
            "\"never_listed\":null,\"no_disks\":[],"
            "\"disks\":[{\"name\":\"/\",\"used\":12.5},{\"name\":\"/var\",\"used\":1e-7}],"
            "\"tags\":[\"a\",\"b\\\"c\"],"
            "\"never_mapped\":null,\"no_counters\":{},\"counters\":{\"a\":1,\"b\":2},"
            "\"cpus\":{\"Z\":26,\"average\":0.5,\"cpu1\":1,\"cpu10\":10,\"cpu2\":2,"
            "\"\xc3\xa9\":3},"
            "\"empty_plain\":{},\"ids\":[3,1,2],\"no_ids\":[],"
            "\"root\":{\"name\":\"rootfs\",\"used\":100},\"extra\":{\"k\":true}}");
  // The comparison above relies on text written by hand, so a separate parser confirms that it is
  // valid JSON.
  EXPECT_TRUE(nlohmann::json::accept(w.text()));
}

TEST(JsonEncode, NanInARecordFailsTheDocument) {
  Disk d{"/", std::numeric_limits<double>::quiet_NaN()};
  JsonWriter w;
  writeValue(w, d);
  // The text on its own looks like a valid record with used = 0; only failed() tells that the
  // number was not real.
  EXPECT_EQ(w.text(), R"({"name":"/","used":0})");
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.failure(), "json: unsupported value: NaN");
}

TEST(JsonEncode, JsonValueTree) {
  // Object members are listed out of order on purpose: b, a, c, B, d must come out as B, a, b, c,
  // d, with upper case first. Array elements keep the order given.
  const JsonValue tree(JsonValue::Object{
      {"b", JsonValue(JsonValue::Array{JsonValue(1.0), JsonValue(std::string("x")),
                                       JsonValue(nullptr), JsonValue(true), JsonValue(false),
                                       JsonValue(JsonValue::Array{})})},
      {"a", JsonValue(JsonValue::Object{})},
      {"c", JsonValue(2.5)},
      {"B", JsonValue(std::string("<&>"))},
      {"d", JsonValue(JsonValue::Object{{"y", JsonValue(1e21)}, {"x", JsonValue()}})},
  });
  JsonWriter w;
  writeJsonValue(w, tree);
  EXPECT_EQ(w.text(), R"({"B":"\u003c\u0026\u003e","a":{},"b":[1,"x",null,true,false,[]],"c":2.5,)"
                      R"("d":{"x":null,"y":1e+21}})");
  EXPECT_FALSE(w.failed());

  JsonWriter lone;
  // A value built without arguments is null, not an empty object or empty text.
  writeJsonValue(lone, JsonValue());
  EXPECT_EQ(lone.text(), "null");
}

// ---- indentJson ------------------------------------------------------------------------------

TEST(IndentJson, NestedDocument) {
  // The string with braces, comma, colon and an escaped quote must not be taken for structure. The
  // value "\\" is the opposite trap: its last quote follows a backslash that is itself escaped, so
  // it does end the string.
  const std::string compact =
      R"({"a":1,"b":[1,{},[],"x\"y{,:}[",null],"c":{"d":true,"e":[{"f":"\\"}]},"g":-1.5e-7})";
  const std::string want = R"({
  "a": 1,
  "b": [
    1,
    {},
    [],
    "x\"y{,:}[",
    null
  ],
  "c": {
    "d": true,
    "e": [
      {
        "f": "\\"
      }
    ]
  },
  "g": -1.5e-7
})";
  EXPECT_EQ(indentJson(compact), want);
  // Equal trees after parsing show that indenting changed only the blanks between tokens.
  EXPECT_EQ(nlohmann::json::parse(indentJson(compact)), nlohmann::json::parse(compact));
}

// Empty containers stay on one line, even when nested, and a lone scalar comes back unchanged with
// no line end added.
TEST(IndentJson, SmallForms) {
  EXPECT_EQ(indentJson("{}"), "{}");
  EXPECT_EQ(indentJson("[]"), "[]");
  EXPECT_EQ(indentJson("[1]"), "[\n  1\n]");
  EXPECT_EQ(indentJson(R"({"k":[]})"), "{\n  \"k\": []\n}");
  EXPECT_EQ(indentJson(R"("a:b,c")"), R"("a:b,c")");
  EXPECT_EQ(indentJson("null"), "null");
  // Blanks between tokens are dropped, those inside strings kept.
  EXPECT_EQ(indentJson("{ \"a b\" : [ ] , \"c\":1 }"), "{\n  \"a b\": [],\n  \"c\": 1\n}");
}

}  // namespace
}  // namespace corvanel
