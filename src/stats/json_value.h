// A JSON value taken over from a service's answer (RabbitMQ's management API, CouchDB's
// statistics) and sent on in the payload. Numbers are held as doubles; object members are kept
// sorted by key bytes, as the payload writes every map.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace corvanel {

struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value{nullptr};

  JsonValue() = default;
  template <class T>
  JsonValue(T v) : value(std::move(v)) {}
  bool operator==(const JsonValue&) const = default;
};

}  // namespace corvanel
