// JSON decoding rules for records: whole-text parsing, member matching by name, null and
// wrong-kind handling, strict integers, string maps and tolerance of invalid UTF-8.
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvanel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A record the way service answers are decoded: {"update": bool, "last_version": text}.
struct NodeResponse {
  // A new record reads false and "default". The text default is not empty, so a test can tell a
  // member that was left alone from one that was decoded to an empty text.
  bool update = false;
  std::string lastVersion = "default";
};

// Decodes into a record that starts at its defaults and stops at the first member that fails, so
// the caller gets either a whole record or an error. An absent member counts as success:
// {"update":true} returns true together with the untouched "default".
Result<NodeResponse> decodeNodeResponse(std::string_view text) {
  auto doc = parseJsonObject(text);
  if (!doc) return std::unexpected(doc.error());
  NodeResponse r;
  if (auto s = decodeMember(*doc, "update", r.update); !s) return std::unexpected(s.error());
  if (auto s = decodeMember(*doc, "last_version", r.lastVersion); !s) {
    return std::unexpected(s.error());
  }
  return r;
}

// Names match without regard to case but only as a whole, so "updates" and "update_" do not count
// as "update". Matches apply in text order across spellings: {"update":true,"UPDATE":false} ends
// as false. A null match changes nothing, so {"UPDATE":true,"update":null} stays true. A member of
// a nested object is not taken for one of the record.
TEST(JsonRecord, MemberMatchingNullAndWrongKind) {
  struct Case {
    std::string_view text;
    bool ok;
    bool update;
    std::string_view version;
  } cases[] = {
      {R"({"update":true})", true, true, "default"},
      {R"({"UPDATE":true})", true, true, "default"},
      {R"({"Last_Version":"2.9"})", true, false, "2.9"},
      {R"({"update":null,"last_version":null})", true, false, "default"},
      {R"({"update":true,"UPDATE":false})", true, false, "default"},  // last match wins
      {R"({"update":false,"update":true})", true, true, "default"},   // duplicate: last wins
      {R"({"UPDATE":true,"update":null})", true, true, "default"},    // null keeps earlier value
      {R"({"other":1,"nested":{"update":true}})", true, false, "default"},
      {R"({"updates":true,"update_":true})", true, false, "default"},
      {R"({"update":"yes"})", false, false, ""},
      {R"({"update":1})", false, false, ""},
      {R"({"last_version":2.9})", false, false, ""},
      {R"([{"update":true}])", false, false, ""},
      {"null", false, false, ""},
      {R"("text")", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto r = decodeNodeResponse(c.text);
    // Compares success first and stops the test on a mismatch, because the lines below dereference
    // r, which holds a record only when decoding succeeded.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(r->update, c.update) << c.text;
    EXPECT_EQ(r->lastVersion, c.version) << c.text;
  }
}

// The message is built from the kind found in the text, the member name and the type of the C++
// target, not from the offending value. A top-level array has no member to name, so its message
// speaks of a record instead.
TEST(JsonRecord, FailureTextsNameKindFieldAndType) {
  const auto wrong = decodeNodeResponse(R"({"update":"yes"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            R"(json: cannot unmarshal string into field "update" of type bool)");
  const auto notObject = decodeNodeResponse("[1]");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().message, "json: cannot unmarshal array into a record");
}

TEST(JsonParse, WholeTextMustBeOneValue) {
  // Each of these stops before a value is complete, and empty or blank text counts as the same
  // case, so all share one message.
  for (const std::string_view text : {"", "   \n\t", "{", R"({"a":)", R"({"a":"b)"}) {
    const auto r = parseJsonDocument(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "unexpected end of JSON input") << text;
  }
  // These contain a byte that cannot stand where it is, including a second value after a complete
  // first one. The wording is left open, but the parser library's exception tag must not show
  // through.
  for (const std::string_view text : {R"({"a":1} x)", R"({"a":1}{})", "nope", "[1,]", "{'a':1}"}) {
    const auto r = parseJsonDocument(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().message, Not(HasSubstr("json.exception"))) << r.error().message;
  }
  // White space on both sides, CR LF included, is not a second value and is accepted.
  EXPECT_TRUE(parseJsonDocument(" {\"a\":1}\r\n "));
}

// The syntax error comes directly after the password value, where an error text that quotes its
// surroundings would repeat it. Neither that value nor the offending word may appear.
TEST(JsonParse, FailureTextDoesNotQuoteTheInput) {
  const auto r = parseJsonDocument(R"({"password":"hunter2" garbage})");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, Not(HasSubstr("hunter2")));
  EXPECT_THAT(r.error().message, Not(HasSubstr("garbage")));
}

TEST(JsonParse, InvalidUtf8AndLoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"{\"uri\":\"/a\xFF"
       "b\"}",
       "/a\xEF\xBF\xBD"
       "b"},
      {"{\"uri\":\"\xC3\"}", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"{\"uri\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // UTF-8 surrogate
      {"{\"uri\":\"x\\ud800y\"}", "x\xEF\xBF\xBDy"},
      {"{\"uri\":\"\\udc00\"}", "\xEF\xBF\xBD"},
      {"{\"uri\":\"\\ud83d\\ude00\"}", "\xF0\x9F\x98\x80"},  // a valid pair stays
      {"{\"uri\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const auto doc = parseJsonObject(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a document.
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().message;
    std::string uri;
    ASSERT_TRUE(decodeMember(*doc, "uri", uri));
    EXPECT_EQ(uri, c.want) << c.text;
  }
}

TEST(JsonParse, NestingBeyondTheCapFails) {
  // One level more than the cap, with every bracket closed, so that depth is the only thing wrong
  // with the text.
  const std::string deep(kMaxJsonDepth + 1, '[');
  const auto r = parseJsonDocument(deep + std::string(kMaxJsonDepth + 1, ']'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exceeded max depth");
  EXPECT_TRUE(parseJsonDocument(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonParse, BoundsDropWhatIsNotKeptWhileReading) {
  // The long filler text in the cases is 31 characters, already over the 30-byte bound without its
  // quotes, whereas {"n":"0123456789"} takes 18 bytes and stays. An element dropped whole counts
  // once: {"k":"..."} adds one to the total, with nothing extra for the text inside it. Under
  // "items" the bound applies to the single entries, so the list may be longer than 30 bytes as a
  // whole.
  const JsonBounds bounds{.maxMembers = 3, .maxElementBytes = 30, .listMember = "items"};
  struct Case {
    std::string_view text, want;
    std::size_t dropped;
  } cases[] = {
      {"[1,2,3,4,5]", "[1,2,3]", 2},
      {R"({"a":1,"b":2,"c":3,"d":4})", R"({"a":1,"b":2,"c":3})", 1},
      // Every container at any depth is cut, not only the top.
      {R"([[1,2,3,4],{"x":{"a":1,"b":2,"c":3,"d":4}}])", R"([[1,2,3],{"x":{"a":1,"b":2,"c":3}}])",
       2},
      // Elements over the byte bound: containers and scalars, in arrays and objects.
      {R"([")"
       "0123456789abcdefghijklmnopqrstu"
       R"(",{"k":"0123456789abcdefghijklmnopqrstu"},2])",
       "[2]", 2},
      {R"({"a":"0123456789abcdefghijklmnopqrstu","b":{"c":"0123456789abcdefghijklmnopqrstu"},"d":1})",
       R"({"d":1})", 2},
      // The list member is not an element itself: its elements are.
      {R"({"items":[{"n":"0123456789"},{"n":"0123456789abcdefghijklmnopqrstu"},{"n":"x"}],"t":4})",
       R"({"items":[{"n":"0123456789"},{"n":"x"}],"t":4})", 1},
      {R"({"items":{"a":"0123456789abcdefghijklmnopqrstu","b":1},"t":4})",
       R"({"items":{"b":1},"t":4})", 1},
      {"7", "7", 0},
  };
  for (const auto& c : cases) {
    const auto r = parseBoundedJson(c.text, bounds);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    // Comparing the compact dump checks structure and values together, so a container that was
    // emptied or kept by mistake would show.
    EXPECT_EQ(r->doc.dump(), c.want) << c.text;
    EXPECT_EQ(r->dropped, c.dropped) << c.text;
  }
  EXPECT_EQ(parseBoundedJson("{\"a\":", bounds).error().message, "unexpected end of JSON input");
  // The inner arrays also exceed the 30-byte bound, but the depth error has to win over dropping
  // them. Otherwise the bounded reader would accept nesting that the plain one refuses.
  const std::string deep(kMaxJsonDepth + 1, '[');
  EXPECT_EQ(parseBoundedJson(deep + std::string(kMaxJsonDepth + 1, ']'), bounds).error().message,
            kJsonTooDeep);
}

// Both ends of the int64 range are accepted and one step beyond either fails, without wrapping or
// clamping. The spelling matters as well as the value: 1.0 and 1e3 are whole numbers but fail
// because they are written with a fraction or an exponent.
TEST(JsonMember, IntegersAreStrict) {
  struct Case {
    std::string_view value;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"1700000000", true, 1700000000},
      {"-42", true, -42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"null", true, 77},  // keeps the default
  };
  for (const auto& c : cases) {
    // The value goes in as raw JSON, so the row "\"5\"" yields a quoted text, which must not be
    // converted to a number.
    const auto doc = parseJsonObject("{\"pause_until\":" + std::string(c.value) + "}");
    ASSERT_TRUE(doc) << c.value;
    // No other row wants 77, so the null row proves that the target was left alone and not set to
    // zero.
    std::int64_t out = 77;
    const Status s = decodeMember(*doc, "pause_until", out);
    ASSERT_EQ(s.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.value;
    }
  }
  const auto doc = parseJsonObject(R"({"pause_until":1.5})");
  std::int64_t out = 0;
  EXPECT_EQ(decodeMember(*doc, "pause_until", out).error().message,
            R"(json: cannot unmarshal number into field "pause_until" of type int64)");
}

// For an unsigned target a minus sign is enough to fail: "-0" is refused here although the signed
// decoder reads it as 0. The largest value, 2^64-1, passes and 2^64 does not.
TEST(JsonMember, UnsignedAndDouble) {
  struct Case {
    std::string_view value;
    bool ok;
    std::uint64_t want;
  } cases[] = {
      {"18446744073709551615", true, UINT64_MAX},
      {"0", true, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"18446744073709551616", false, 0},
      {"2.0", false, 0},
  };
  for (const auto& c : cases) {
    const auto doc = parseJsonObject("{\"n\":" + std::string(c.value) + "}");
    ASSERT_TRUE(doc) << c.value;
    std::uint64_t out = 0;
    ASSERT_EQ(decodeMember(*doc, "n", out).has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
  // A double takes whole numbers as well as fractions, but the text "3" is not converted. Asking
  // for "B" finds "b", the same case-blind match as for records.
  const auto doc = parseJsonObject(R"({"a":1,"b":2.5,"c":"3"})");
  double d = 0;
  EXPECT_TRUE(decodeMember(*doc, "a", d));
  EXPECT_EQ(d, 1.0);
  EXPECT_TRUE(decodeMember(*doc, "B", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(decodeMember(*doc, "c", d));
}

// Here null becomes an empty text under a key that is present, unlike decodeMember, where null
// keeps the old value. A repeated key keeps its last value.
TEST(JsonStringMap, TextsNullsAndOtherKinds) {
  const auto ok = parseStringMap(R"({"node_url":"https://n1.example","x":null,"node_url":"b"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("node_url"), "b");
  EXPECT_EQ(ok->at("x"), "");

  const auto nullUrl = parseStringMap(R"({"node_url":null})");
  ASSERT_TRUE(nullUrl);
  EXPECT_EQ(nullUrl->at("node_url"), "");

  const auto number = parseStringMap(R"({"node_url":5})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message,
            R"(json: cannot unmarshal number into field "node_url" of type string)");

  // A top-level null is an empty map, while an array is an error. An object as a value is refused,
  // as a number is.
  EXPECT_TRUE(parseStringMap("null").value().empty());
  EXPECT_FALSE(parseStringMap("[]"));
  EXPECT_FALSE(parseStringMap(R"({"a":{}})"));
  EXPECT_EQ(parseStringMap("").error().message, "unexpected end of JSON input");
}

}  // namespace
}  // namespace corvanel
