// Path queries over the shell's JSON. nlohmann keeps integers that fit 64 bits as integers, so
// their text comes back exactly; only other numbers go through a double.
#include "integrations/mongo/server_status.h"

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

}  // namespace

std::string jsonPathText(const nlohmann::ordered_json& doc, std::string_view path) {
  // Without this check the loop would look up a member with an empty name.
  if (path.empty()) return "";
  const nlohmann::ordered_json* at = &doc;
  std::size_t start = 0;
  // For "mem.resident" the first round finds the dot at 3, steps into "mem" and sets start to 4;
  // the second finds no dot, steps into "resident" and leaves. A missing segment makes the pointer
  // null, which ends the loop before the next segment is tried.
  while (at != nullptr) {
    const std::size_t dot = path.find('.', start);
    at = step(*at, path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    // The exit has to come before start is moved: npos + 1 wraps to 0 and would begin the path
    // again.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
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
  // The index ties each path to its place in Counters, and the collector pairs the same index with
  // the stored counters, so the order of the paths must match the storage file.
  for (std::size_t i = 0; i < kMongoCounterPaths.size(); ++i) {
    f.Counters[i] = jsonPathText(*doc, kMongoCounterPaths[i]);
  }
  return f;
}

}  // namespace corvanel
