// The Apache record of the payload: status page values (the page keys are in record.cpp). Each
// struct lists its members with their JSON keys in declared order through `visit`
// (json_encode.h); default member values are the record's empty value.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvanel {

// A field of the status-page record: `name` is what a page key becomes once its blanks are
// removed ("Total Accesses" -> TotalAccesses), `key` the JSON key.
struct ApacheField {
  std::string_view name;
  std::string_view key;
};

// The status page's values, copied as texts.
struct Apache {
  static constexpr std::size_t kCount = 35;
  static const std::array<ApacheField, kCount> kFields;
  std::array<std::string, kCount> Fields{};
  bool Skip = false;  // always false
  std::string* field(std::string_view key);
  const std::string* field(std::string_view key) const;
  // By field name, exactly (case counts); nullptr for a page key the record does not carry.
  std::string* fieldNamed(std::string_view name);
  bool operator==(const Apache&) const = default;
  template <class V>
  void visit(V&& v) const {
    for (std::size_t i = 0; i < kCount; ++i) v(kFields[i].key, Fields[i]);
    v("skip", Skip);
  }
};

}  // namespace corvanel
