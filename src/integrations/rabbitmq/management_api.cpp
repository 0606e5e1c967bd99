// The management API's list answers are {"items": [...], paging members} for exchanges,
// connections and queues, but a bare array for nodes (that endpoint ignores paging).
#include "integrations/rabbitmq/management_api.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/json.h"
#include "base/numbers.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

using json = nlohmann::ordered_json;

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

// The elements of a list: an array's elements, or an object's member values.
std::vector<const json*> elementsOf(const json& list) {
  std::vector<const json*> out;
  if (list.is_array() || list.is_object()) {
    // The pointers lead into list itself, so they are valid only while the parsed document lives
    // and is not changed.
    for (const json& e : list) out.push_back(&e);
  }
  return out;
}

// The "items" member of a parsed body, or nullptr when there is none.
const json* itemsOf(const json* doc) {
  if (!doc || !doc->is_object()) return nullptr;
  const auto it = doc->find("items");
  return it == doc->end() ? nullptr : &*it;
}

// The pointer leads into the Result it was given. The overloads taking a body pass a temporary,
// which lives until the end of their return statement; by then the map or sums have been built as
// copies, so nothing may keep the pointer longer.
const json* answerOf(const Result<json>& doc) { return doc ? &*doc : nullptr; }

std::map<std::string, JsonValue> byName(const json* list) {
  std::map<std::string, JsonValue> out;
  if (list == nullptr) return out;
  for (const json* e : elementsOf(*list)) {
    std::string name = rabbitmqMemberText(*e, "name");
    // Elements without a name are dropped, and of two with the same name the later one stays.
    if (!name.empty()) out.insert_or_assign(std::move(name), toJsonValue(*e));
  }
  return out;
}

}  // namespace

Result<json> parseRabbitmqAnswer(std::string_view body) {
  // The limits are applied while reading, so the walks over the document below need no limits of
  // their own.
  auto read = parseBoundedJson(body, {.maxMembers = kRabbitmqMaxItems,
                                      .maxElementBytes = kRabbitmqMaxElementBytes,
                                      .listMember = "items"});
  if (!read) return std::unexpected(read.error());
  return std::move(read->doc);
}

JsonValue toJsonValue(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // All JSON numbers become doubles, so integers beyond 2^53 can lose their last digits:
      // 9007199254740993 is carried as 9007199254740992.
      return finiteOrZero(value.get<double>());
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::array: {
      JsonValue::Array a;
      a.reserve(value.size());
      for (const json& e : value) a.push_back(toJsonValue(e));
      return a;
    }
    case json::value_t::object: {
      JsonValue::Object o;
      for (const auto& [k, e] : value.items()) o.insert_or_assign(k, toJsonValue(e));
      return o;
    }
    // Null ends up here and becomes an empty JsonValue, so the member stays in its object with no
    // value.
    default:
      return JsonValue{};
  }
}

std::string rabbitmqMemberText(const json& element, std::string_view name) {
  if (!element.is_object()) return "";
  const auto it = element.find(std::string(name));
  if (it == element.end() || it->is_null()) return "";
  // The number 5 gives "5" and true gives "true"; dump() on a string would add quotation marks, so
  // strings are taken as they are.
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  return std::string(trimSpace(text));
}

double rabbitmqPathNumber(const json& element, std::string_view path) {
  const json* at = &element;
  for (std::size_t start = 0;;) {
    const std::size_t dot = path.find('.', start);
    // For "recv_oct_details.rate" the first round cuts at 16 and takes "recv_oct_details", then
    // start is 17. In the last round dot is npos, and npos - 17 is still far longer than the text,
    // so substr takes the rest, "rate".
    const std::string part(path.substr(start, dot - start));
    // Each step down needs an object; a number or string found before the path ends gives 0.
    if (!at->is_object()) return 0;
    const auto it = at->find(part);
    if (it == at->end()) return 0;
    at = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (at->is_number()) return finiteOrZero(at->get<double>());
  if (at->is_boolean()) return at->get<bool>() ? 1 : 0;
  if (at->is_string()) {
    const auto v = parseF64(at->get<std::string>());
    return v ? finiteOrZero(*v) : 0;
  }
  return 0;
}

std::map<std::string, JsonValue> filterRabbitmqOverview(std::string_view body) {
  return filterRabbitmqOverview(answerOf(parseRabbitmqAnswer(body)));
}

std::map<std::string, JsonValue> filterRabbitmqOverview(const json* doc) {
  std::map<std::string, JsonValue> out;
  if (!doc || !doc->is_object()) return out;
  for (const auto& [k, v] : doc->items()) {
    // Names are compared exactly, and only at the top level: an excluded name inside a nested
    // object is kept.
    if (std::ranges::find(kRabbitmqOverviewExcluded, k) != std::end(kRabbitmqOverviewExcluded)) {
      continue;
    }
    out.insert_or_assign(k, toJsonValue(v));
  }
  return out;
}

std::map<std::string, JsonValue> parseRabbitmqExchanges(std::string_view body) {
  return parseRabbitmqExchanges(answerOf(parseRabbitmqAnswer(body)));
}

std::map<std::string, JsonValue> parseRabbitmqExchanges(const json* doc) {
  std::map<std::string, JsonValue> out;
  const json* items = itemsOf(doc);
  if (items == nullptr) return out;
  for (const json* e : elementsOf(*items)) {
    const std::string name = rabbitmqMemberText(*e, "name");
    const std::string vhost = rabbitmqMemberText(*e, "vhost");
    const std::string type = rabbitmqMemberText(*e, "type");
    std::string key;
    if (!name.empty()) {
      // On virtual host "/" the exchange "amq.direct" gets the key "/.amq.direct", and the
      // nameless default exchange of type "direct" gets "/.direct". The virtual host is needed in
      // the key because names repeat from one host to the next.
      key = vhost + "." + name;
    } else if (!vhost.empty() || !type.empty()) {
      key = vhost + "." + type;
    } else {
      continue;
    }
    out.insert_or_assign(std::move(key), toJsonValue(*e));
  }
  return out;
}

Map<JsonValue> parseRabbitmqNodes(std::string_view body) {
  return parseRabbitmqNodes(answerOf(parseRabbitmqAnswer(body)));
}

Map<JsonValue> parseRabbitmqNodes(const json* doc) {
  // Unlike the other lists, nodes tell an unreadable answer (absent) from a readable one that
  // names no node (an empty map).
  if (!doc) return std::nullopt;
  const json* items = itemsOf(doc);
  // A body that is an object without "items" also gets here, and elementsOf then takes its member
  // values as the elements.
  return byName(items != nullptr ? items : &*doc);
}

std::map<std::string, JsonValue> parseRabbitmqQueues(std::string_view body) {
  return parseRabbitmqQueues(answerOf(parseRabbitmqAnswer(body)));
}

std::map<std::string, JsonValue> parseRabbitmqQueues(const json* doc) {
  // There is no way back to the body as for nodes: an answer without "items", a bare array
  // included, gives an empty map.
  return byName(itemsOf(doc));
}

RabbitmqOctets sumRabbitmqConnectionOctets(std::string_view body) {
  return sumRabbitmqConnectionOctets(answerOf(parseRabbitmqAnswer(body)));
}

RabbitmqOctets sumRabbitmqConnectionOctets(const json* doc) {
  RabbitmqOctets sums;
  const json* items = itemsOf(doc);
  if (items == nullptr) return sums;
  for (const json* e : elementsOf(*items)) {
    // A connection without rates adds 0, since rabbitmqPathNumber never fails; each value added is
    // finite, but their sum need not be.
    sums.received += rabbitmqPathNumber(*e, "recv_oct_details.rate");
    sums.sent += rabbitmqPathNumber(*e, "send_oct_details.rate");
  }
  // Rates near the double limit could add up past it; the payload cannot carry that.
  sums.received = finiteOrZero(sums.received);
  sums.sent = finiteOrZero(sums.sent);
  return sums;
}

}  // namespace corvanel
