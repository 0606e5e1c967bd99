// Decoding of JSON answers (service answers, status pages, stored trees) into records.
// Rules every caller shares: the whole text is one JSON value, invalid UTF-8 inside strings reads
// as U+FFFD, a record field takes the last member whose name equals its key exactly or in another
// ASCII letter case, null keeps the field's default, and a value of the wrong kind fails.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanel {

// Deepest nesting of arrays and objects accepted; deeper documents fail with kJsonTooDeep (kind
// TooDeep) rather than exhaust the stack of whoever walks the tree later. The walks over parsed
// answers (into payload values, back to text, the CouchDB trees) recurse once per level; at this
// depth they use a small part of a thread's stack, sanitizer builds included. Real answers nest
// under 20.
inline constexpr int kMaxJsonDepth = 512;
inline constexpr std::string_view kJsonTooDeep = "exceeded max depth";

// Parses text as exactly one JSON value (blanks around it allowed, anything else after it fails).
// Empty or blank text fails with "unexpected end of JSON input", as does text that stops in the
// middle of a value. Invalid UTF-8 bytes and lone surrogate escapes ("\ud800") become U+FFFD.
// Never throws; the failure text never quotes the input (it may hold a secret).
[[nodiscard]] Result<nlohmann::ordered_json> parseJsonDocument(std::string_view text);

// Bounds applied to a peer's answer while it is read, so that what is left out is never held in
// memory: a broker that ignores the page size it was asked for cannot make the agent keep or send
// on everything it answers.
struct JsonBounds {
  // Elements of any array and members of any object past this many are dropped.
  std::size_t maxMembers = 0;
  // A top-level element or member value, or an element of the list member, whose size is over
  // this is dropped. Its size counts the bytes of its member names and string values, and 8 for
  // every other value: about its length as JSON text.
  std::size_t maxElementBytes = 0;
  // When the document is an object, the member of this name is the list: its elements are
  // bounded in its place (RabbitMQ's "items").
  std::string_view listMember;
};

struct BoundedJson {
  nlohmann::ordered_json doc;
  std::size_t dropped = 0;  // elements and members left out, as a count for a report
};

// parseJsonDocument with bounds applied.
[[nodiscard]] Result<BoundedJson> parseBoundedJson(std::string_view text, const JsonBounds& bounds);

// parseJsonDocument, then the value must be an object (what a record decodes from); anything else,
// null included, fails with "json: cannot unmarshal <kind> into a record".
[[nodiscard]] Result<nlohmann::ordered_json> parseJsonObject(std::string_view text);

// The JSON kind of a value as failure texts name it: "string", "number", "bool", "array",
// "object" or "null".
std::string jsonKindName(const nlohmann::ordered_json& value);

// Decodes the member `key` of object obj into out. Members are visited in document order; each one
// whose name equals key, exactly or ignoring ASCII letter case, is decoded into out in turn, so the
// last match wins; a null match leaves out as it was. A match of the wrong kind fails with
// `json: cannot unmarshal <kind> into field "<key>" of type <type>`. No match leaves out unchanged.
// Integer targets take only integer literals that fit: 1.5, 1.0, 1e3 and values past the range
// fail. obj must be an object (decodeMember on anything else does nothing).
[[nodiscard]] Status decodeMember(const nlohmann::ordered_json& obj, std::string_view key,
                                  std::string& out);
[[nodiscard]] Status decodeMember(const nlohmann::ordered_json& obj, std::string_view key,
                                  bool& out);
[[nodiscard]] Status decodeMember(const nlohmann::ordered_json& obj, std::string_view key,
                                  std::int64_t& out);
[[nodiscard]] Status decodeMember(const nlohmann::ordered_json& obj, std::string_view key,
                                  std::uint64_t& out);
[[nodiscard]] Status decodeMember(const nlohmann::ordered_json& obj, std::string_view key,
                                  double& out);

// An object whose member values are all texts, as a map from member name to text. A null member
// value gives "", a null document gives an empty map; any other kind (of the document or of a
// member value) fails. Repeated names: the last one wins.
[[nodiscard]] Result<std::map<std::string, std::string>> decodeStringMap(
    const nlohmann::ordered_json& value);

// parseJsonDocument followed by decodeStringMap.
[[nodiscard]] Result<std::map<std::string, std::string>> parseStringMap(std::string_view text);

}  // namespace corvanel
