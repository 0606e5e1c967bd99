// The HAProxy record of the payload: proxies and their servers. Each struct lists its members
// with their JSON keys in declared order through `visit` (json_encode.h); default member values
// are the record's empty value.
#pragma once

#include <map>
#include <string>

#include "stats/json_encode.h"

namespace corvanel {

struct Haproxy {
  // proxy name -> server name -> column name -> cell text
  Map<std::map<std::string, std::map<std::string, std::string>>> Proxies;
  bool Skip = false;
  bool operator==(const Haproxy&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("proxies", Proxies);
    v("skip", Skip);
  }
};

}  // namespace corvanel
