// The IIS record of the payload: Windows web server record (always empty here; the counter keys
// are in record.cpp). Each struct lists its members with their JSON keys in declared order
// through `visit` (json_encode.h); default member values are the record's empty value.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel {

struct Iis {
  static constexpr std::size_t kCount = 96;
  static const std::array<std::string_view, kCount> kKeys;
  std::array<std::string, kCount> Fields{};
  bool Skip = false;
  std::string* field(std::string_view key);
  const std::string* field(std::string_view key) const;
  bool operator==(const Iis&) const = default;
  template <class V>
  void visit(V&& v) const {
    for (std::size_t i = 0; i < kCount; ++i) v(kKeys[i], Fields[i]);
    v("skip", Skip);
  }
};

}  // namespace corvanel
