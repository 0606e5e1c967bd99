// CouchDB statistics trees. `_stats` nests groups of metric objects ({"value": 12, "type":
// "counter", "desc": ...}); histograms carry an object as their value and collapse to 0.
#include "integrations/couchdb/stats_tree.h"

#include <cmath>

#include "base/json.h"
#include "base/numbers.h"

namespace corvanel {
namespace {

using json = nlohmann::ordered_json;

// JSON has no notation for NaN or infinity, so both become 0 before they can reach the stored
// text.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

// Rule for a value that is not an object.
double scalarNumber(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return finiteOrZero(v.get<double>());
    case json::value_t::string: {
      const auto parsed = parseF64(v.get_ref<const std::string&>());
      return parsed ? finiteOrZero(*parsed) : 0.0;
    }
    case json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    default:
      return 0.0;
  }
}

// Reads a stored tree without the "value" rule of couchdbParseNested. The metrics are already
// collapsed there, so an object with a member of that name, such as a node called "value", must
// remain a group.
JsonValue storedValue(const json& v) {
  if (v.is_object()) {
    CouchdbTree tree;
    for (const auto& [key, member] : v.items()) tree[key] = storedValue(member);
    return tree;
  }
  return v.is_number() ? finiteOrZero(v.get<double>()) : 0.0;
}

json toJson(const CouchdbTree& tree) {
  // Has to start as an object: a default-constructed json is null, so an empty tree would be
  // written as "null", which parseCouchdbTreeText rejects.
  json out = json::object();
  for (const auto& [key, value] : tree) {
    if (const auto* sub = std::get_if<JsonValue::Object>(&value.value)) {
      out[key] = toJson(*sub);
    } else if (const auto* number = std::get_if<double>(&value.value)) {
      out[key] = finiteOrZero(*number);
    } else {
      out[key] = 0.0;
    }
  }
  return out;
}

}  // namespace

JsonValue couchdbParseNested(const json& value) {
  if (!value.is_object()) return scalarNumber(value);
  // This member makes an object a metric instead of a group. {"value": "3", "type": "counter"}
  // becomes 3 and its other members are dropped, while {"reads": {"value": 7}} becomes a tree in
  // which reads is 7.
  if (const auto it = value.find("value"); it != value.end()) {
    return it->is_object() ? 0.0 : scalarNumber(*it);
  }
  CouchdbTree tree;
  for (const auto& [key, member] : value.items()) tree[key] = couchdbParseNested(member);
  return tree;
}

CouchdbTree couchdbProcessStats(const json& body) {
  CouchdbTree tree;
  if (!body.is_object()) return tree;
  // The rule for "value" applies to the members, not to the body itself, so the result is a tree
  // even if the body has a member of that name.
  for (const auto& [key, member] : body.items()) tree[key] = couchdbParseNested(member);
  return tree;
}

CouchdbTree couchdbCalculateRates(const CouchdbTree& current, const CouchdbTree& previous,
                                  double elapsed) {
  CouchdbTree rates;
  for (const auto& [key, value] : current) {
    const auto before = previous.find(key);
    const JsonValue* old = before == previous.end() ? nullptr : &before->second;
    if (const auto* sub = std::get_if<JsonValue::Object>(&value.value)) {
      const auto* oldSub = old ? std::get_if<JsonValue::Object>(&old->value) : nullptr;
      // A group seen for the first time gives an empty tree, whereas a new metric inside a known
      // group gives 0.
      rates[key] = oldSub ? couchdbCalculateRates(*sub, *oldSub, elapsed) : CouchdbTree{};
      continue;
    }
    const auto* now = std::get_if<double>(&value.value);
    const auto* then = old ? std::get_if<double>(&old->value) : nullptr;
    double rate = 0.0;
    // 160 now and 100 before over 60 seconds give 1; 40 now gives -1. A missing old number leaves
    // 0, since the full count would look like a sudden jump.
    if (now && then && elapsed > 0) rate = (*now - *then) / elapsed;
    // + 0.0 turns a -0 (from -0 - 0) into 0, which is what the payload should say.
    rates[key] = finiteOrZero(rate) + 0.0;
  }
  return rates;
}

std::vector<std::string> couchdbNodeNames(std::string_view body) {
  std::vector<std::string> nodes;
  const auto doc = parseJsonDocument(body);
  // A body that cannot be used gives an empty list and no error, so couchdbFetchNodes succeeds
  // with it and the full connection test is the one to notice.
  if (!doc || !doc->is_object()) return nodes;
  const auto it = doc->find("all_nodes");
  if (it == doc->end() || !it->is_array()) return nodes;
  for (const json& node : *it) {
    if (node.is_string()) nodes.push_back(node.get<std::string>());
  }
  return nodes;
}

std::string couchdbTreeText(const CouchdbTree& tree) {
  // Names come from the server: invalid UTF-8 is replaced rather than thrown on.
  const std::string text = toJson(tree).dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  // Outside strings compact JSON has neither byte, so this touches only names.
  for (const char c : text) {
    if (c == '#') {
      out += "\\u0023";
    } else if (c == '=') {
      out += "\\u003d";
    } else {
      out += c;
    }
  }
  return out;
}

Result<CouchdbTree> parseCouchdbTreeText(std::string_view text) {
  auto doc = parseJsonObject(text);
  if (!doc) return std::unexpected(doc.error());
  // The document is known to be an object here, and storedValue turns an object into a tree, so
  // this get does not throw.
  return std::get<JsonValue::Object>(storedValue(*doc).value);
}

std::string couchdbNodeListText(const std::vector<std::string>& nodes) {
  std::string out = "[";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ' ';
    out += nodes[i];
  }
  return out + "]";
}

}  // namespace corvanel
