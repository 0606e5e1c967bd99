// The PostgreSQL record of the payload: connections, sizes and rates. Each struct lists its
// members with their JSON keys in declared order through `visit` (json_encode.h); default member
// values are the record's empty value.
#pragma once

#include <string>

namespace corvanel {

struct Postgresql {
  std::string ActiveConnections;
  std::string IdleConnections;
  std::string TotalDiskSpace;
  std::string DatabaseCount;
  std::string DatabaseDeadlocks;
  std::string CacheHit;
  std::string ActiveQueries;
  std::string WaitingQueries;
  // Per-second rates from here to RowsDeleted.
  std::string CommittedTransactions;
  std::string RollbackTransactions;
  std::string ReadDiskBlocks;
  std::string RowsReturned;
  std::string RowsSelected;
  std::string RowsInserted;
  std::string RowsUpdated;
  std::string RowsDeleted;
  std::string Cpu;
  std::string Memory;
  bool Skip = false;
  bool operator==(const Postgresql&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("active_connections", ActiveConnections);
    v("idle_connections", IdleConnections);
    v("total_disk_space", TotalDiskSpace);
    v("database_count", DatabaseCount);
    v("database_deadlocks", DatabaseDeadlocks);
    v("cache_hit", CacheHit);
    v("active_queries", ActiveQueries);
    v("waiting_queries", WaitingQueries);
    v("committed_transactions", CommittedTransactions);
    v("rollback_transactions", RollbackTransactions);
    v("read_disk_blocks", ReadDiskBlocks);
    v("rows_returned", RowsReturned);
    v("rows_selected", RowsSelected);
    v("rows_inserted", RowsInserted);
    v("rows_updated", RowsUpdated);
    v("rows_deleted", RowsDeleted);
    v("cpu", Cpu);
    v("memory", Memory);
    v("skip", Skip);
  }
};

}  // namespace corvanel
