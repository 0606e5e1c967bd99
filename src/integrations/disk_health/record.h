// The disk health record of the payload: disks and their S.M.A.R.T. attributes (the attribute
// keys are in record.cpp). Each struct lists its members with their JSON keys in declared order
// through `visit` (json_encode.h); default member values are the record's empty value.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "stats/json_encode.h"

namespace corvanel {

// One disk: its device path, identity, verdict and S.M.A.R.T. attribute values, all texts as the
// tool printed them.
struct SingleDiskHealth {
  static constexpr std::size_t kCount = 105;
  static const std::array<std::string_view, kCount> kKeys;
  std::array<std::string, kCount> Fields{};
  std::string* field(std::string_view key);
  const std::string* field(std::string_view key) const;
  bool operator==(const SingleDiskHealth&) const = default;
  template <class V>
  void visit(V&& v) const {
    for (std::size_t i = 0; i < kCount; ++i) v(kKeys[i], Fields[i]);
  }
};

struct DiskHealth {
  List<SingleDiskHealth> Disks;
  std::string Health;  // "1", "0", or "" when no disk record was produced
  bool Skip = false;
  bool operator==(const DiskHealth&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("disks", Disks);
    v("health", Health);
    v("skip", Skip);
  }
};

}  // namespace corvanel
