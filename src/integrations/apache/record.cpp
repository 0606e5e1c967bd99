#include "integrations/apache/record.h"

#include "integrations/record_fields.h"

namespace corvanel {

// The size of the std::to_array result must equal the declared count, so a key left out or
// added by mistake fails to compile.
constinit const std::array<ApacheField, Apache::kCount> Apache::kFields =
    std::to_array<ApacheField>({
        {"Ip", "ip"},
        {"ServerVersion", "server_version"},
        {"ServerMPM", "server_mpm"},
        {"ServerBuilt", "server_built"},
        {"CurrentTime", "current_time"},
        {"RestartTime", "restart_time"},
        {"ParentServerConfigGeneration", "parent_server_config_generation"},
        {"ParentServerMPMGeneration", "parent_server_mpm_generation"},
        {"ServerUptimeSeconds", "server_uptime_seconds"},
        {"ServerUptime", "server_uptime"},
        {"Load1", "load_1"},
        {"Load5", "load_5"},
        {"Load15", "load_15"},
        {"TotalAccesses", "total_accesses"},
        {"TotalKBytes", "total_k_bytes"},
        {"TotalDuration", "total_duration"},
        {"CPUUser", "cpu_user"},
        {"CPUSystem", "cpu_system"},
        {"CPUChildrenUser", "cpu_children_user"},
        {"CPUChildrenSystem", "cpu_children_system"},
        {"CPULoad", "cpu_load"},
        {"Uptime", "uptime"},
        {"ReqPerSec", "req_per_sec"},
        {"BytesPerSec", "bytes_per_sec"},
        {"BytesPerReq", "bytes_per_req"},
        {"DurationPerReq", "duration_per_req"},
        {"BusyWorkers", "busy_workers"},
        {"IdleWorkers", "idle_workers"},
        {"Processes", "processes"},
        {"Stopping", "stopping"},
        {"ConnsTotal", "conns_total"},
        {"ConnsAsyncWriting", "conns_async_writing"},
        {"ConnsAsyncKeepAlive", "conns_async_keep_alive"},
        {"ConnsAsyncClosing", "conns_async_closing"},
        {"Scoreboard", "scoreboard"},
    });

std::string* Apache::field(std::string_view key) {
  return fieldAt(Fields, fieldIndex<ApacheField>(kFields, key, &ApacheField::key));
}
const std::string* Apache::field(std::string_view key) const {
  return fieldAt(Fields, fieldIndex<ApacheField>(kFields, key, &ApacheField::key));
}
std::string* Apache::fieldNamed(std::string_view name) {
  return fieldAt(Fields, fieldIndex<ApacheField>(kFields, name, &ApacheField::name));
}

}  // namespace corvanel
