// The Supervisor record of the payload: supervised processes. Each struct lists its members with
// their JSON keys in declared order through `visit` (json_encode.h); default member values are
// the record's empty value.
#pragma once

#include <string>

#include "stats/json_encode.h"

namespace corvanel {

struct Supervisor {
  std::string Name;
  std::string Status;
  std::string Pid;
  std::string Uptime;
  std::string End;
  bool Skip = false;  // always false
  bool operator==(const Supervisor&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("name", Name);
    v("status", Status);
    v("pid", Pid);
    v("uptime", Uptime);
    v("end", End);
    v("skip", Skip);
  }
};

struct SupervisorContainer {
  Map<Supervisor> Proc;  // key: process name; null when no listing was obtained
  bool operator==(const SupervisorContainer&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("proc", Proc);
  }
};

}  // namespace corvanel
