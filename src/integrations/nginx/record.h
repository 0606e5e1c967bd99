// The Nginx record of the payload: stub status connections and request rate. Each struct lists
// its members with their JSON keys in declared order through `visit` (json_encode.h); default
// member values are the record's empty value.
#pragma once

#include <cstdint>

namespace corvanel {

struct StubConnections {
  std::int64_t Active = 0;
  std::int64_t Accepted = 0;  // per second
  std::int64_t Handled = 0;   // per second
  std::int64_t Reading = 0;
  std::int64_t Writing = 0;
  std::int64_t Waiting = 0;
  bool operator==(const StubConnections&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("active", Active);
    v("accepted", Accepted);
    v("handled", Handled);
    v("reading", Reading);
    v("writing", Writing);
    v("waiting", Waiting);
  }
};

struct Nginx {
  StubConnections Connections;
  std::int64_t Requests = 0;  // per second
  bool Skip = false;
  bool operator==(const Nginx&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("connections", Connections);
    v("requests", Requests);
    v("skip", Skip);
  }
};

}  // namespace corvanel
