// JSON decoding for records. nlohmann/json does the parsing; this unit adds what answers from
// real servers need (invalid UTF-8 read as U+FFFD, lone surrogates tolerated, a nesting cap) and
// the member rules records are decoded with, and keeps nlohmann's exceptions inside.
#include "base/json.h"

#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "base/unicode.h"

namespace corvanel {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at pos, or nullopt when there is none.
std::optional<unsigned> unicodeEscapeAt(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = hexValue(text[i]);
    if (h < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(h);
  }
  return value;
}

// Rewrites text so nlohmann accepts what lenient decoders accept: each invalid UTF-8 byte becomes
// U+FFFD and a surrogate escape without its partner becomes "\ufffd". Fails when arrays and
// objects nest deeper than kMaxJsonDepth.
Result<std::string> sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      std::size_t next = i;
      if (decodeRune(text, next) == kReplacementRune && next == i + 1) {
        out.append(kReplacementUtf8);
      } else {
        out.append(text.substr(i, next - i));
      }
      i = next;
      continue;
    }
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJsonDepth) return fail(std::string(kJsonTooDeep), ErrorKind::TooDeep);
      } else if (c == ']' || c == '}') {
        --depth;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const auto unit = unicodeEscapeAt(text, i);
    if (!unit) {  // a two-character escape (or a malformed one nlohmann will report)
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = unicodeEscapeAt(text, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out.append("\\ufffd");
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      out.append("\\ufffd");
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

// nlohmann's message without its exception tag and without the quoted input ("last read: '...'"),
// which can be a piece of a secret.
std::string plainParseMessage(std::string_view what) {
  if (what.find("unexpected end of input") != std::string_view::npos) {
    return std::string(kEndOfInput);
  }
  if (what.starts_with("[json.exception.")) {
    if (const auto close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  std::string out(what);
  constexpr std::string_view kLastRead = "; last read: '";
  if (const auto start = out.find(kLastRead); start != std::string::npos) {
    const auto expected = out.rfind("'; expected");
    if (expected != std::string::npos && expected >= start + kLastRead.size() - 1) {
      out.erase(start, expected + 1 - start);
    } else {
      out.erase(start);
    }
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::unexpected<Error> kindMismatch(const ordered_json& value, std::string_view key,
                                    std::string_view type) {
  return fail("json: cannot unmarshal " + jsonKindName(value) + " into field \"" +
              std::string(key) + "\" of type " + std::string(type));
}

// Visits the matching members of obj in document order, skipping nulls; decode returns false
// for a value of the wrong kind.
template <typename Decode>
Status forEachMatch(const ordered_json& obj, std::string_view key, std::string_view type,
                    Decode decode) {
  if (!obj.is_object()) return {};
  for (const auto& [name, value] : obj.items()) {
    if (value.is_null() || !equalFoldAscii(name, key)) continue;
    if (!decode(value)) return kindMismatch(value, key, type);
  }
  return {};
}

}  // namespace

namespace {

// Sanitizes text and hands it to parse (nlohmann's, with or without a callback), turning its
// exceptions into failures.
template <class Parse>
Result<ordered_json> parseSanitized(std::string_view text, Parse parse) {
  std::size_t first = 0;
  while (first < text.size() && isBlank(text[first])) ++first;
  if (first == text.size()) return fail(std::string(kEndOfInput));
  auto clean = sanitize(text);
  if (!clean) return std::unexpected(clean.error());
  try {
    return parse(*clean);
  } catch (const nlohmann::json::parse_error& e) {
    // An error past the last byte means the text stopped in the middle of a value.
    if (e.byte > clean->size()) return fail(std::string(kEndOfInput));
    return fail(plainParseMessage(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return fail(plainParseMessage(e.what()));
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

// JsonBounds over nlohmann's parse events. An event's depth is the number of containers open
// around it: a start or end event's container sits at level depth (the document is level 0), a
// key or value belongs to the container at level depth - 1. Events inside a dropped container
// still arrive, but their end events do not, so the open levels are cut back to each event's
// depth rather than popped.
class BoundsFilter {
 public:
  explicit BoundsFilter(const JsonBounds& bounds) : bounds_(bounds) {}

  bool operator()(int depth, nlohmann::json::parse_event_t event, const ordered_json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    const auto d = static_cast<std::size_t>(depth);
    if (event == Event::object_end || event == Event::array_end) {
      const bool element = element_ == d;
      if (levels_.size() > d) levels_.resize(d);
      if (!element) return true;
      element_ = kNone;
      return keep(elementBytes_ <= bounds_.maxElementBytes);
    }
    if (levels_.size() > d) levels_.resize(d);
    if (element_ != kNone && d <= element_) element_ = kNone;  // it was dropped: no end event
    const bool starts = event == Event::object_start || event == Event::array_start;
    if (d == 0) {
      if (starts) levels_.push_back({event == Event::array_start, 0, false});
      return true;
    }
    Level& parent = levels_[d - 1];
    if (event == Event::key) {
      if (++parent.members > bounds_.maxMembers) return keep(false);
      const auto& name = parsed.get_ref<const std::string&>();
      if (d == 1) listNext_ = !bounds_.listMember.empty() && name == bounds_.listMember;
      if (element_ != kNone) elementBytes_ += name.size();
      return true;
    }
    // A start or a value: one element of parent (an object's member was counted at its key).
    if (parent.array && ++parent.members > bounds_.maxMembers) return keep(false);
    if (!parent.array && parent.members > bounds_.maxMembers) return false;  // its key was dropped
    const bool list = d == 1 && !parent.array && listNext_;
    const bool element = (d == 1 && !list) || (d == 2 && levels_[1].list);
    const std::size_t bytes = starts ? 0 : scalarBytes(parsed);
    if (element && !starts) return keep(bytes <= bounds_.maxElementBytes);
    if (element) {
      element_ = d;
      elementBytes_ = 0;
    } else if (element_ != kNone) {
      elementBytes_ += bytes;
    }
    if (starts) levels_.push_back({event == Event::array_start, 0, list});
    return true;
  }

  std::size_t dropped() const { return dropped_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Level {
    bool array;
    std::size_t members;
    bool list;
  };

  static std::size_t scalarBytes(const ordered_json& v) {
    return v.is_string() ? v.get_ref<const std::string&>().size() : 8;
  }
  bool keep(bool ok) {
    if (!ok) ++dropped_;
    return ok;
  }

  const JsonBounds& bounds_;
  std::vector<Level> levels_;
  std::size_t element_ = kNone;  // level of the element being measured
  std::size_t elementBytes_ = 0;
  bool listNext_ = false;  // the last top-level name was the list member's
  std::size_t dropped_ = 0;
};

// A value dropped in an object at its value event leaves its member behind as "discarded"
// (nlohmann removes only dropped containers); such members can be left only at the two levels
// the element bound applies to.
void eraseDiscarded(ordered_json& container) {
  if (!container.is_object()) return;
  for (auto it = container.begin(); it != container.end();) {
    it = it->is_discarded() ? container.erase(it) : std::next(it);
  }
}

}  // namespace

Result<ordered_json> parseJsonDocument(std::string_view text) {
  return parseSanitized(text, [](const std::string& clean) { return ordered_json::parse(clean); });
}

Result<BoundedJson> parseBoundedJson(std::string_view text, const JsonBounds& bounds) {
  BoundsFilter filter(bounds);
  // nlohmann copies the callback, so the copy refers to the one filter.
  const ordered_json::parser_callback_t callback =
      [&filter](int depth, nlohmann::json::parse_event_t event, ordered_json& parsed) {
        return filter(depth, event, parsed);
      };
  auto doc = parseSanitized(
      text, [&](const std::string& clean) { return ordered_json::parse(clean, callback); });
  if (!doc) return std::unexpected(doc.error());
  eraseDiscarded(*doc);
  if (doc->is_object() && !bounds.listMember.empty()) {
    if (const auto it = doc->find(std::string(bounds.listMember)); it != doc->end()) {
      eraseDiscarded(*it);
    }
  }
  return BoundedJson{std::move(*doc), filter.dropped()};
}

Result<ordered_json> parseJsonObject(std::string_view text) {
  auto doc = parseJsonDocument(text);
  if (!doc) return doc;
  if (!doc->is_object()) {
    return fail("json: cannot unmarshal " + jsonKindName(*doc) + " into a record");
  }
  return doc;
}

std::string jsonKindName(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      return "number";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Status decodeMember(const ordered_json& obj, std::string_view key, std::string& out) {
  return forEachMatch(obj, key, "string", [&](const ordered_json& v) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  });
}

Status decodeMember(const ordered_json& obj, std::string_view key, bool& out) {
  return forEachMatch(obj, key, "bool", [&](const ordered_json& v) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  });
}

Status decodeMember(const ordered_json& obj, std::string_view key, std::int64_t& out) {
  return forEachMatch(obj, key, "int64", [&](const ordered_json& v) {
    // nlohmann keeps every non-negative integer literal as unsigned and every literal with a
    // fraction or exponent as float, so the literal's form can be told from the stored kind.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return true;
    }
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get<std::uint64_t>());
      return true;
    }
    return false;
  });
}

Status decodeMember(const ordered_json& obj, std::string_view key, std::uint64_t& out) {
  return forEachMatch(obj, key, "uint64", [&](const ordered_json& v) {
    // A signed kind means a literal with a minus sign ("-0" included), which is not a uint64.
    if (!v.is_number_unsigned()) return false;
    out = v.get<std::uint64_t>();
    return true;
  });
}

Status decodeMember(const ordered_json& obj, std::string_view key, double& out) {
  return forEachMatch(obj, key, "double", [&](const ordered_json& v) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  });
}

Result<std::map<std::string, std::string>> decodeStringMap(const ordered_json& value) {
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return fail("json: cannot unmarshal " + jsonKindName(value) + " into a map of strings");
  }
  for (const auto& [name, member] : value.items()) {
    if (member.is_null()) {
      out[name] = "";
    } else if (member.is_string()) {
      out[name] = member.get<std::string>();
    } else {
      return kindMismatch(member, name, "string");
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> parseStringMap(std::string_view text) {
  auto doc = parseJsonDocument(text);
  if (!doc) return std::unexpected(doc.error());
  return decodeStringMap(*doc);
}

}  // namespace corvanel
