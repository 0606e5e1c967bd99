// The payload records of the integrations: socket tables, containers, disk health, the Windows
// web server record (always empty here) and one record per web-tier and data-store integration.
// Each lists its members with their JSON keys in declared order through `visit` (json_encode.h).
// Default member values are the record's empty value: texts "", numbers 0, bools false, lists and
// maps null.
//
// The long all-text records hold their texts in one array beside a key table (in the .cpp), so a
// collector can fill them by the key it reads from a tool's output; field() finds a text by its
// JSON key and gives nullptr for a key the record does not have.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "stats/json_encode.h"
#include "stats/json_value.h"

namespace corvanel {

// ---- Socket, route and interface tables ----

// ---- Containers ----

// ---- Disk health ----

// ---- Windows web server (never filled on Linux, sent as 96 empty texts) ----

// ---- Web tier ----

// ---- Data stores ----

struct Couchdb {
  // node name -> its tree of per-second changes
  std::optional<std::map<std::string, JsonValue>> Stats;
  bool Skip = false;
  bool operator==(const Couchdb&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("stats", Stats);
    v("skip", Skip);
  }
};

}  // namespace corvanel
