// Look-ups of the all-text records, which hold their texts in one array beside a key table so a
// collector can fill them by the key it reads from a tool's output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace corvanel {

// Index of `key` in a key table, or the table's size when it is not there. The tables are short
// (at most 105 rows) and looked up a few dozen times a pass, so a scan is enough.
template <class Row, class Proj>
std::size_t fieldIndex(std::span<const Row> table, std::string_view key, Proj proj) {
  const auto it = std::ranges::find(table, key, proj);
  return static_cast<std::size_t>(it - table.begin());
}

inline std::size_t fieldIndex(std::span<const std::string_view> table, std::string_view key) {
  return fieldIndex(table, key, std::identity{});
}

// The text at i, nullptr past the end (a key the record does not have).
template <class Texts>
auto* fieldAt(Texts& texts, std::size_t i) {
  return i < texts.size() ? &texts[i] : nullptr;
}

}  // namespace corvanel
