// The MySQL record of the payload: server status and process list. Each struct lists its members
// with their JSON keys in declared order through `visit` (json_encode.h); default member values
// are the record's empty value.
#pragma once

#include <string>

#include "stats/json_encode.h"

namespace corvanel {

struct MysqlProcessList {
  std::string Id;
  std::string User;
  std::string Host;
  std::string Db;
  std::string Command;
  std::string Time;
  std::string State;
  std::string Info;
  bool operator==(const MysqlProcessList&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("id", Id);
    v("user", User);
    v("host", Host);
    v("db", Db);
    v("command", Command);
    v("time", Time);
    v("state", State);
    v("info", Info);
  }
};

struct Mysql {
  std::string ThreadsCount;
  std::string MaxUsedConnections;
  std::string HaveQueryCache;
  std::string ComSelect;
  std::string ComDelete;
  std::string Questions;
  std::string Query;  // per second
  std::string Cpu;
  std::string Memory;
  List<MysqlProcessList> ProcessLists;
  bool Skip = false;
  bool operator==(const Mysql&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("threads_count", ThreadsCount);
    v("max_used_connections", MaxUsedConnections);
    v("have_query_cache", HaveQueryCache);
    v("com_select", ComSelect);
    v("com_delete", ComDelete);
    v("questions", Questions);
    v("query", Query);
    v("cpu", Cpu);
    v("memory", Memory);
    v("process_lists", ProcessLists);
    v("skip", Skip);
  }
};

}  // namespace corvanel
