/*
 * Holds the ordered key table of the record and the lookup from a key to its text. A key's
 * position in kKeys is also its value's position in Fields: field() finds the index in the table,
 * and visit() walks both arrays with one index. Reordering the entries therefore changes the order
 * in which visit() hands them out, and adding or removing one needs kCount changed with it.
 */
#include "integrations/redis/record.h"

#include "integrations/record_fields.h"

namespace corvanel {

// The size of the std::to_array result must equal the declared count, so a key left out or
// added by mistake fails to compile.
constinit const std::array<std::string_view, Redis::kCount> Redis::kKeys =
    std::to_array<std::string_view>({
        "redis_version",
        "process_id",
        "process_supervised",
        "tcp_port",
        "uptime_in_days",
        "executable",
        "config_file",
        "connected_clients",
        "cluster_connections",
        "maxclients",
        "client_recent_max_input_buffer",
        "client_recent_max_output_buffer",
        "blocked_clients",
        "tracking_clients",
        "clients_in_timeout_table",
        "current_client_thread",
        "thread_0_clients",
        "thread_1_clients",
        "used_memory",
        "used_memory_human",
        "used_memory_rss_human",
        "used_memory_peak_human",
        "used_memory_peak_perc",
        "used_memory_overhead",
        "used_memory_startup",
        "used_memory_dataset",
        "used_memory_dataset_perc",
        "allocator_allocated",
        "allocator_active",
        "total_system_memory_human",
        "rdb_changes_since_last_save",
        "rdb_last_bgsave_status",
        "rdb_last_bgsave_time_sec",
        "rejected_conns",
        "master_host",
        "master_port",
        "used_cpu_sys",
        "used_cpu_user",
        "ucpu_per_sec",
        "server_threads",
        "total_connections_received",
        "instantaneous_ops_per_sec",
        "total_reads_processed",
        "total_writes_processed",
        "r_per_sec",
        "w_per_sec",
        "total_keys",
    });

// The pointer leads into this record's own Fields, so a write through it changes the record and it
// must not outlive it. "redis_version" is entry 0 of kKeys, so its text is Fields[0].
std::string* Redis::field(std::string_view key) { return fieldAt(Fields, fieldIndex(kKeys, key)); }
const std::string* Redis::field(std::string_view key) const {
  return fieldAt(Fields, fieldIndex(kKeys, key));
}

}  // namespace corvanel
