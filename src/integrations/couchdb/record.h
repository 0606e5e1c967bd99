// The CouchDB record of the payload: per-node statistics. Each struct lists its members with
// their JSON keys in declared order through `visit` (json_encode.h); default member values are
// the record's empty value.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "stats/json_value.h"

namespace corvanel {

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
