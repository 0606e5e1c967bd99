// Path queries over the shell's JSON. nlohmann keeps integers that fit 64 bits as integers, so
// their text comes back exactly; only other numbers go through a double.
#include "integrations/mongo/server_status.h"

#include <cstdint>
#include <optional>

#include "base/json.h"
#include "base/numbers.h"

namespace corvanel {
namespace {

// Follows one path segment and returns a pointer into the document, valid only while the document
// lives and is unchanged; nullptr means there is nothing under that name.
const nlohmann::ordered_json* step(const nlohmann::ordered_json& at, std::string_view name) {
  if (at.is_object()) {
    // In an object a segment of digits is still a member name; it is an index only in an array.
    const auto it = at.find(std::string(name));
    return it == at.end() ? nullptr : &*it;
  }
  if (at.is_array()) {
    const auto index = parseU64(name);
    // In an array of three elements "2" reaches the last one and "3" gives nullptr.
    if (!index || *index >= at.size()) return nullptr;
    return &at[static_cast<std::size_t>(*index)];
  }
  return nullptr;
}

std::string valueText(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return v.dump();
    case nlohmann::ordered_json::value_t::number_float:
      return formatShortestPlain(v.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return v.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::ordered_json::value_t::object:
    case nlohmann::ordered_json::value_t::array:
      // The replace handler puts a substitute character in place of invalid UTF-8, where the
      // default one would throw.
      return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    default:
      return "";
  }
}

const nlohmann::ordered_json* atPath(const nlohmann::ordered_json& doc, std::string_view path) {
  if (path.empty()) return nullptr;
  const nlohmann::ordered_json* at = &doc;
  std::size_t start = 0;
  while (at != nullptr) {
    const std::size_t dot = path.find('.', start);
    at = step(*at, path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return at;
}

std::optional<std::int64_t> integerMember(const nlohmann::ordered_json& v, const char* name) {
  const auto it = v.find(name);
  if (it == v.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // The legacy shell's floatApprox is a double; only a whole one is an integer.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// Two 32-bit halves as one signed 64-bit value; each half is taken as its 32 bits whatever its
// sign (the driver's "low" is signed, the legacy shell's "bottom" unsigned).
std::string fromHalves(std::int64_t high, std::int64_t low) {
  const std::uint64_t bits =
      (static_cast<std::uint64_t>(high) << 32) | (static_cast<std::uint64_t>(low) & 0xffffffffULL);
  return std::to_string(static_cast<std::int64_t>(bits));
}

}  // namespace

std::string mongoInt64Text(const nlohmann::ordered_json& doc, std::string_view path) {
  const nlohmann::ordered_json* v = atPath(doc, path);
  if (v == nullptr) return "";
  if (v->is_number_integer()) return v->dump();
  if (!v->is_object()) return "";
  if (const auto it = v->find("$numberLong"); it != v->end()) {
    return it->is_string() && parseI64(it->get<std::string>()) ? it->get<std::string>() : "";
  }
  if (const auto low = integerMember(*v, "low")) {
    const auto high = integerMember(*v, "high");
    // Halves are 32-bit; a "low" beyond that is a whole value already.
    const auto isHalf = [](std::int64_t x) { return x >= -(1LL << 31) && x < (1LL << 32); };
    if (high && isHalf(*low) && isHalf(*high)) return fromHalves(*high, *low);
    return std::to_string(*low);
  }
  const auto top = integerMember(*v, "top");
  const auto bottom = integerMember(*v, "bottom");
  if (top && bottom) return fromHalves(*top, *bottom);
  if (const auto approx = integerMember(*v, "floatApprox")) return std::to_string(*approx);
  return "";
}

std::string jsonPathText(const nlohmann::ordered_json& doc, std::string_view path) {
  const nlohmann::ordered_json* at = atPath(doc, path);
  return at == nullptr ? "" : valueText(*at);
}

MongoStatusFigures readMongoStatusFigures(std::string_view output) {
  MongoStatusFigures f;
  const auto doc = parseJsonDocument(output);
  if (!doc) return f;
  f.ConnCurrent = jsonPathText(*doc, "connections.current");
  f.ConnActive = jsonPathText(*doc, "connections.active");
  f.ActiveSess = jsonPathText(*doc, "logicalSessionRecordCache.activeSessionsCount");
  f.Memory = jsonPathText(*doc, "mem.resident");
  for (std::size_t i = 0; i < kMongoCounterPaths.size(); ++i) {
    f.Counters[i] = mongoInt64Text(*doc, kMongoCounterPaths[i]);
  }
  return f;
}

}  // namespace corvanel
