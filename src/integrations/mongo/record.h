// The MongoDB record of the payload: connections and operation rates. Each struct lists its
// members with their JSON keys in declared order through `visit` (json_encode.h); default member
// values are the record's empty value.
#pragma once

#include <string>

namespace corvanel {

struct Mongo {
  std::string ConnCurrent;
  std::string ConnActive;
  std::string ActiveSess;
  // Per-second rates from here to Command.
  std::string Insert;
  std::string Query;
  std::string Update;
  std::string Delete;
  std::string Getmore;
  std::string Command;
  std::string Cpu;
  std::string Memory;
  bool Skip = false;
  bool operator==(const Mongo&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("conn_current", ConnCurrent);
    v("conn_active", ConnActive);
    v("active_sess", ActiveSess);
    v("insert", Insert);
    v("query", Query);
    v("update", Update);
    v("delete", Delete);
    v("getmore", Getmore);
    v("command", Command);
    v("cpu", Cpu);
    v("memory", Memory);
    v("skip", Skip);
  }
};

}  // namespace corvanel
