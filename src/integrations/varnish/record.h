// The Varnish record of the payload: cache counters (the varnishstat counter names are in
// record.cpp). Each struct lists its members with their JSON keys in declared order through
// `visit` (json_encode.h); default member values are the record's empty value.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel {

// One counter of the cache's statistics: the field name its counter line converts to, its key in
// the storage file, its JSON key and the varnishstat counter ("" for the computed hit rate).
struct VarnishField {
  std::string_view name;
  std::string_view storageKey;
  std::string_view key;
  std::string_view counter;
};

// The counters as per-second rates (texts with two decimals, or "0"), then CPU and memory.
struct Varnish {
  static constexpr std::size_t kCount = 25;
  static const std::array<VarnishField, kCount> kFields;
  std::array<std::string, kCount> Fields{};
  std::string Cpu;
  std::string Memory;
  bool Skip = false;
  // By JSON key of a counter; nullptr for any other key ("cpu" and "memory" included).
  std::string* field(std::string_view key);
  const std::string* field(std::string_view key) const;
  // By field name (MainSessConn); nullptr for a name that is no counter of the record.
  std::string* fieldNamed(std::string_view name);
  bool operator==(const Varnish&) const = default;
  template <class V>
  void visit(V&& v) const {
    for (std::size_t i = 0; i < kCount; ++i) v(kFields[i].key, Fields[i]);
    v("cpu", Cpu);
    v("memory", Memory);
    v("skip", Skip);
  }
};

}  // namespace corvanel
