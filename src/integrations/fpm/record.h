// The PHP-FPM record of the payload: pool status. Each struct lists its members with their JSON
// keys in declared order through `visit` (json_encode.h); default member values are the record's
// empty value.
#pragma once

#include <cstdint>
#include <string>

namespace corvanel {

struct Fpm {
  std::string Pool;
  std::string ProcessManager;
  std::int64_t StartTime = 0;
  std::int64_t StartSince = 0;
  std::int64_t AcceptedConn = 0;
  std::int64_t AcceptedConnPerSecond = 0;
  std::int64_t ListenQueue = 0;
  std::int64_t MaxListenQueue = 0;
  std::int64_t ListenQueueLen = 0;
  std::int64_t IdleProcesses = 0;
  std::int64_t ActiveProcesses = 0;
  std::int64_t TotalProcesses = 0;
  std::int64_t MaxActiveProcesses = 0;
  std::int64_t MaxChildrenReached = 0;
  std::int64_t SlowRequests = 0;
  std::int64_t AverageRequestsPerProcess = 0;
  std::int64_t AverageRequestDurationPerProcess = 0;
  double AverageLastRequestCpuPerProcess = 0;
  double AverageLastRequestMemoryPerProcess = 0;
  bool Skip = false;
  bool operator==(const Fpm&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("pool", Pool);
    v("process_manager", ProcessManager);
    v("start_time", StartTime);
    v("start_since", StartSince);
    v("accepted_conn", AcceptedConn);
    v("accepted_conn_per_second", AcceptedConnPerSecond);
    v("listen_queue", ListenQueue);
    v("max_listen_queue", MaxListenQueue);
    v("listen_queue_len", ListenQueueLen);
    v("idle_processes", IdleProcesses);
    v("active_processes", ActiveProcesses);
    v("total_processes", TotalProcesses);
    v("max_active_processes", MaxActiveProcesses);
    v("max_children_reached", MaxChildrenReached);
    v("slow_requests", SlowRequests);
    v("average_requests_per_process", AverageRequestsPerProcess);
    v("average_request_duration_per_process", AverageRequestDurationPerProcess);
    v("average_last_request_cpu_per_process", AverageLastRequestCpuPerProcess);
    v("average_last_request_memory_per_process", AverageLastRequestMemoryPerProcess);
    v("skip", Skip);
  }
};

}  // namespace corvanel
