// The Redis and KeyDB record of the payload: INFO fields (the field keys are in record.cpp).
// Each struct lists its members with their JSON keys in declared order through `visit`
// (json_encode.h); default member values are the record's empty value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats/json_encode.h"

namespace corvanel {

// Used for both the "redis" and the "keydb" key. Most texts carry the INFO field of the same
// name, so the collector fills them through field().
struct Redis {
  static constexpr std::size_t kCount = 47;
  static const std::array<std::string_view, kCount> kKeys;
  std::array<std::string, kCount> Fields{};
  List<std::int64_t> Keys;  // key count of each database
  bool Skip = false;
  std::string* field(std::string_view key);
  const std::string* field(std::string_view key) const;
  bool operator==(const Redis&) const = default;
  template <class V>
  void visit(V&& v) const {
    for (std::size_t i = 0; i < kCount; ++i) v(kKeys[i], Fields[i]);
    v("keys", Keys);
    v("skip", Skip);
  }
};

}  // namespace corvanel
