// Turns payload records into JSON through JsonWriter. A record lists its members by a visit
// member function, in the declared order of the document:
//
//   template <class V> void visit(V&& v) const { v("model_name", ModelName); v("total", Total); }
//
// Member types decide the form: bool, signed and unsigned integers, double, std::string,
// List<T> (null when never created), Map<T> (null when never created), std::map (always an object,
// members sorted by key bytes), std::vector (always an array), JsonValue, and nested records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "stats/json_value.h"
#include "stats/json_writer.h"

namespace corvanel {

// A list or map that may never have been created (written null) or be empty (written [] / {}).
template <class T>
using List = std::optional<std::vector<T>>;
template <class T>
using Map = std::optional<std::map<std::string, T>>;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

void writeJsonValue(JsonWriter& w, const JsonValue& v);

template <class T>
void writeValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    writeJsonValue(w, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      writeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) writeValue(w, e);
    w.endArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    // std::map<std::string, ...> orders keys as unsigned bytes (char_traits compares like memcmp).
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      writeValue(w, e);
    }
    w.endObject();
  } else {
    w.beginObject();
    v.visit([&w](std::string_view k, const auto& member) {
      w.key(k);
      writeValue(w, member);
    });
    w.endObject();
  }
}

}  // namespace corvanel
