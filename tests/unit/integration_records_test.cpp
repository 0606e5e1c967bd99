// Member order, key tables, look-ups and encoding of the integrations' payload records. The key
// lists here are written out independently of the record definitions: the node reads the
// document by these exact keys in this exact order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "integrations/payload.h"
#include "stats/json_encode.h"
#include "stats/json_writer.h"

namespace corvanel {
namespace {

using Keys = std::vector<std::string>;

// Collects the key of each member visit() reports, in visiting order. A default-built record is
// enough, because the member's value is ignored; a nested record adds only the key it sits under,
// which is why entry types such as DockerImage get rows of their own in the order test.
template <class T>
Keys keysOf(const T& record) {
  Keys keys;
  // The key arrives as a string_view and is copied into an owned string, so the list stays valid
  // after the temporary record passed by the callers is gone.
  record.visit([&keys](std::string_view key, const auto&) { keys.emplace_back(key); });
  return keys;
}

// (key, text) of every text member, in order.
template <class T>
std::vector<std::pair<std::string, std::string>> textsOf(const T& record) {
  std::vector<std::pair<std::string, std::string>> texts;
  record.visit([&texts](std::string_view key, const auto& member) {
    // The member comes in as a const reference, so decay_t is needed before comparing with
    // std::string. The test is made at compile time: numbers, flags and lists drop out here, and
    // the append below is never compiled for them.
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      texts.emplace_back(std::string(key), member);
    }
  });
  return texts;
}

// Encodes one record through the same writeValue() path for every record type and hands back the
// finished text. Comparing whole strings in the callers checks keys, order, separators and number
// format at once.
template <class T>
std::string encode(const T& record) {
  JsonWriter w;
  writeValue(w, record);
  // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
  // value. After a writer failure the text is still returned, so the caller's own comparison may
  // report a second failure.
  EXPECT_FALSE(w.failed()) << w.failure();
  return w.take();
}

// The list is taken by value, so the shared constants stay unchanged: plus(kIisKeys, {"skip"})
// returns 97 keys and leaves kIisKeys at 96.
Keys plus(Keys keys, std::initializer_list<std::string> more) {
  keys.insert(keys.end(), more);
  return keys;
}

// An object of empty texts under `keys`, followed by `tail` (which starts with a comma).
std::string emptyTexts(const Keys& keys, std::string_view tail) {
  std::string out = "{";
  // A size above 1 means that something already follows the opening brace, so only later keys get
  // a comma in front. Keys a and b give {"a":"","b":"" at this point. Keys are inserted without
  // escaping, which holds for the plain names used here.
  for (const auto& k : keys) out += (out.size() > 1 ? ",\"" : "\"") + k + "\":\"\"";
  // The tail carries its own leading comma, so it needs at least one key before it. For a record
  // that has nothing but texts, an empty tail just closes the object.
  return out.append(tail).append("}");
}

// The 96 text keys of Iis in document order, without the closing skip flag. Uneven spellings such
// as current_ca_lcountforauthenticatedusers and frequency___object are the expected keys as they
// stand, so tidying one here breaks the comparison. The order is not strictly alphabetical either:
// ps_computer_name comes last.
const Keys kIisKeys = {
    "anonymous_users_persec",
    "bytes_received_persec",
    "bytes_sent_persec",
    "bytes_total_persec",
    "caption",
    "cgi_requests_persec",
    "connection_attempts_persec",
    "copy_requests_persec",
    "current_anonymous_users",
    "current_blocked_async_io_requests",
    "currentblockedbandwidthbytes",
    "current_ca_lcountforauthenticatedusers",
    "current_ca_lcountfor_ss_lconnections",
    "current_cgi_requests",
    "current_connections",
    "current_isapi_extension_requests",
    "current_non_anonymous_users",
    "delete_requests_persec",
    "description",
    "files_persec",
    "files_received_persec",
    "files_sent_persec",
    "frequency___object",
    "frequency___perf_time",
    "frequency___sys_100_ns",
    "get_requests_persec",
    "head_requests_persec",
    "isapi_extension_requests_persec",
    "locked_errors_persec",
    "lock_requests_persec",
    "logon_attempts_persec",
    "maximum_anonymous_users",
    "maximum_ca_lcountforauthenticatedusers",
    "maximum_ca_lcountfor_ss_lconnections",
    "maximum_cgi_requests",
    "maximum_connections",
    "maximum_isapi_extension_requests",
    "maximum_non_anonymous_users",
    "measured_async_io_bandwidth_usage",
    "mkcol_requests_persec",
    "move_requests_persec",
    "name",
    "non_anonymous_users_persec",
    "not_found_errors_persec",
    "options_requests_persec",
    "other_request_methods_persec",
    "post_requests_persec",
    "propfind_requests_persec",
    "proppatch_requests_persec",
    "put_requests_persec",
    "search_requests_persec",
    "service_uptime",
    "timestamp___object",
    "timestamp___perf_time",
    "timestamp___sys_100_ns",
    "total_allowed_async_io_requests",
    "total_anonymous_users",
    "total_blocked_async_io_requests",
    "totalblockedbandwidthbytes",
    "total_bytes_received",
    "total_bytes_sent",
    "total_bytes_transferred",
    "total_cgi_requests",
    "total_connection_attemptsallinstances",
    "total_copy_requests",
    "totalcountoffailed_ca_lrequestsforauthenticatedusers",
    "totalcountoffailed_ca_lrequestsfor_ss_lconnections",
    "total_delete_requests",
    "total_files_received",
    "total_files_sent",
    "total_files_transferred",
    "total_get_requests",
    "total_head_requests",
    "total_isapi_extension_requests",
    "total_locked_errors",
    "total_lock_requests",
    "total_logon_attempts",
    "total_method_requests",
    "total_method_requests_persec",
    "total_mkcol_requests",
    "total_move_requests",
    "total_non_anonymous_users",
    "total_not_found_errors",
    "total_options_requests",
    "total_other_request_methods",
    "total_post_requests",
    "total_propfind_requests",
    "total_proppatch_requests",
    "total_put_requests",
    "total_rejected_async_io_requests",
    "total_search_requests",
    "total_trace_requests",
    "total_unlock_requests",
    "trace_requests_persec",
    "unlock_requests_persec",
    "ps_computer_name",
};

// The 105 keys of one disk entry. There is no skip to add: that flag sits on DiskHealth, which
// holds the list of disks. Several names differ only slightly, such as power_off_retract_count and
// poweroff_retract_count, or offline_uncorrectable and offline_uncorrectable_count. They are
// separate members and must not be merged.
const Keys kSingleDiskHealthKeys = {
    "disk",
    "model",
    "serial",
    "health",
    "type",
    "media_type",
    "bus_type",
    "power_on_hours",
    "power_cycle_count",
    "raw_read_error_rate",
    "spin_up_time",
    "start_stop_count",
    "reallocated_sector_count",
    "seek_error_rate",
    "spin_retry_count",
    "calibration_retry_count",
    "runtime_bad_block",
    "power_off_retract_count",
    "load_cycle_count",
    "temperature_celsius",
    "reallocated_event_count",
    "current_pending_sector",
    "offline_uncorrectable",
    "udmacrc_error_count",
    "multi_zone_error_rate",
    "critical_warning",
    "available_spare",
    "available_spare_threshold",
    "percentage_used",
    "data_units_read",
    "data_units_written",
    "host_read_commands",
    "host_write_commands",
    "controller_busy_time",
    "unsafe_shutdowns",
    "media_and_data_integrity_errors",
    "error_information_log_entries",
    "warning_comp_temperature_time",
    "critical_comp_temperature_time",
    "temperature_sensor_1",
    "temperature_sensor_2",
    "throughput_performance",
    "read_channel_margin",
    "seek_timer_performance",
    "sof_read_error_rate",
    "current_helium_level",
    "available_reserved_space",
    "program_fail_count",
    "erase_fail_count",
    "wear_leveling_count",
    "unexpected_power_loss_count",
    "power_loss_protection_failure",
    "wear_range_delta",
    "used_reserved_block_count",
    "unused_reserved_block_count",
    "program_fail_count_total",
    "sata_errors",
    "end_to_end_error",
    "head_stability",
    "induced_op_vibration_detection",
    "reported_uncorrectable_errors",
    "command_timeout",
    "high_fly_writes",
    "airflow_temperature_celsius",
    "hdd_temperature",
    "hardware_ecc_recovered",
    "reallocation_count",
    "offline_uncorrectable_count",
    "udma_crc_error_rate",
    "write_error_rate",
    "data_address_mark_errors",
    "run_out_cancel",
    "soft_ecc_correction",
    "thermal_asperity_rate",
    "flying_height",
    "spin_high_current",
    "spin_buzz",
    "offline_seek_performance",
    "vibration_during_write",
    "shock_during_write",
    "disk_shift",
    "gsense_error_rate",
    "loaded_hours",
    "load_unload_retry_count",
    "load_friction",
    "load_unload_cycle_count",
    "loadin_time",
    "torque_amplification_count",
    "poweroff_retract_count",
    "gmr_head_amplitude",
    "endurance_remaining",
    "average_or_max_erase_count",
    "good_or_free_block_count",
    "head_flying_hours",
    "total_lbas_written",
    "total_lbas_read",
    "total_lbas_written_expanded",
    "total_lbas_read_expanded",
    "nand_writes_one_gib",
    "read_error_retry_rate",
    "minimum_spares_remaining",
    "newly_added_bad_flash_block",
    "free_fall_protection",
    "offline_scan_uncorrectable_count",
    "tar",
};

// Only the 47 text members of Redis. The keys list and the skip flag are added where they are
// needed, because emptyTexts() writes an empty string for each name given here, while those two
// encode as null and false.
const Keys kRedisTextKeys = {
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
};

// One comparison of the order test. Both lists are filled in while the table is being built; the
// record name serves only to label a failure.
struct Order {
  const char* record;
  Keys actual;
  Keys expected;
};

// Compares complete key lists, so a renamed, missing, extra or moved member fails for its record.
// Apache and Varnish are absent here because their tests below also check the field tables behind
// them.
TEST(IntegrationRecordsKeys, MemberOrderOfEveryRecord) {
  const std::vector<Order> cases = {
      {"Netstat", keysOf(Netstat{}), {"ports", "kernel_routes", "network_interfaces"}},
      {"FormattedSockTabEntry",
       keysOf(FormattedSockTabEntry{}),
       {"proto", "recv_q", "send_q", "local_address", "foreign_address", "local_port",
        "foreign_port", "user", "inode", "network_protocol", "pid", "program_name"}},
      {"FormattedKernelRoutes",
       keysOf(FormattedKernelRoutes{}),
       {"destination", "gateway", "genmask", "flags", "mss", "window", "irtt", "iface"}},
      {"FormattedInterfaces",
       keysOf(FormattedInterfaces{}),
       {"iface", "mtu", "rx_ok", "rx_err", "rx_drp", "rx_ovr", "tx_ok", "tx_err", "tx_drp",
        "tx_ovr", "flg"}},
      {"Docker",
       keysOf(Docker{}),
       {"disk_usage", "images", "containers", "containers_map", "up_containers_count", "volumes",
        "networks", "skip"}},
      {"DockerDiskUsage",
       keysOf(DockerDiskUsage{}),
       {"type", "active_count", "total_count", "size"}},
      {"DockerImage",
       keysOf(DockerImage{}),
       {"id", "repository", "tag", "created_since", "size", "shared_size", "unique_size",
        "containers"}},
      {"DockerContainer",
       keysOf(DockerContainer{}),
       {"id", "image", "command", "running_for", "status", "ports", "name", "size", "cpu_percent",
        "memory_percent", "block_io", "net_io"}},
      {"DockerVolume", keysOf(DockerVolume{}), {"driver", "name", "links", "size"}},
      {"DockerNetwork", keysOf(DockerNetwork{}), {"id", "name", "driver", "scope"}},
      {"DiskHealth", keysOf(DiskHealth{}), {"disks", "health", "skip"}},
      {"SingleDiskHealth", keysOf(SingleDiskHealth{}), kSingleDiskHealthKeys},
      {"Iis", keysOf(Iis{}), plus(kIisKeys, {"skip"})},
      {"Nginx", keysOf(Nginx{}), {"connections", "requests", "skip"}},
      {"StubConnections",
       keysOf(StubConnections{}),
       {"active", "accepted", "handled", "reading", "writing", "waiting"}},
      {"Fpm",
       keysOf(Fpm{}),
       {"pool",
        "process_manager",
        "start_time",
        "start_since",
        "accepted_conn",
        "accepted_conn_per_second",
        "listen_queue",
        "max_listen_queue",
        "listen_queue_len",
        "idle_processes",
        "active_processes",
        "total_processes",
        "max_active_processes",
        "max_children_reached",
        "slow_requests",
        "average_requests_per_process",
        "average_request_duration_per_process",
        "average_last_request_cpu_per_process",
        "average_last_request_memory_per_process",
        "skip"}},
      {"Haproxy", keysOf(Haproxy{}), {"proxies", "skip"}},
      {"SupervisorContainer", keysOf(SupervisorContainer{}), {"proc"}},
      {"Supervisor", keysOf(Supervisor{}), {"name", "status", "pid", "uptime", "end", "skip"}},
      {"Rabbitmq",
       keysOf(Rabbitmq{}),
       {"overview", "exchanges", "nodes", "queues", "sent_octets", "received_octets", "skip"}},
      {"Mysql",
       keysOf(Mysql{}),
       {"threads_count", "max_used_connections", "have_query_cache", "com_select", "com_delete",
        "questions", "query", "cpu", "memory", "process_lists", "skip"}},
      {"MysqlProcessList",
       keysOf(MysqlProcessList{}),
       {"id", "user", "host", "db", "command", "time", "state", "info"}},
      {"Postgresql",
       keysOf(Postgresql{}),
       {"active_connections", "idle_connections", "total_disk_space", "database_count",
        "database_deadlocks", "cache_hit", "active_queries", "waiting_queries",
        "committed_transactions", "rollback_transactions", "read_disk_blocks", "rows_returned",
        "rows_selected", "rows_inserted", "rows_updated", "rows_deleted", "cpu", "memory", "skip"}},
      {"Mongo",
       keysOf(Mongo{}),
       {"conn_current", "conn_active", "active_sess", "insert", "query", "update", "delete",
        "getmore", "command", "cpu", "memory", "skip"}},
      {"Redis", keysOf(Redis{}), plus(kRedisTextKeys, {"keys", "skip"})},
      {"Couchdb", keysOf(Couchdb{}), {"stats", "skip"}},
  };
  // Non-fatal, so a mismatch in one record does not hide mismatches in the records after it.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.record;
}

// Each Apache field goes by two names: the one fieldNamed() looks up and the JSON key that field()
// looks up. Both columns are checked row by row, then the order in which visit() reports the keys.
TEST(IntegrationRecordsKeys, ApacheFieldNamesAndKeys) {
  // The pairs are spelled out, not computed, because the split into words is irregular: ServerMPM
  // becomes server_mpm, yet TotalKBytes becomes total_k_bytes, and Load15 becomes load_15.
  const std::vector<std::pair<std::string, std::string>> expected = {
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
  };
  // Fatal on purpose: the loop below indexes kFields up to the length of the expected list, so a
  // shorter table would be read past its end.
  ASSERT_EQ(Apache::kFields.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Apache::kFields[i].name, expected[i].first) << i;
    EXPECT_EQ(Apache::kFields[i].key, expected[i].second) << i;
  }
  // Ties the table to the record itself. The members must be visited in table order, with skip
  // following as the one member outside the table.
  Keys keys;
  for (const auto& [name, key] : expected) keys.push_back(key);
  EXPECT_EQ(keysOf(Apache{}), plus(keys, {"skip"}));
}

// Checks the four strings of each Varnish table row and then the member order. For one row they
// are MainNLruNuked, main_n_lru_nuked, n_lru_nuked and MAIN.n_lru_nuked: the storage key keeps the
// main_ prefix that the JSON key drops.
TEST(IntegrationRecordsKeys, VarnishCounterTable) {
  struct Row {
    std::string name, storageKey, key, counter;
  };
  const std::vector<Row> expected = {
      {"MainSessConn", "main_sess_conn", "sess_conn", "MAIN.sess_conn"},
      {"MainClientReq", "main_client_req", "client_req", "MAIN.client_req"},
      {"MainSessDropped", "main_sess_dropped", "sess_dropped", "MAIN.sess_dropped"},
      {"MainSessQueued", "main_sess_queued", "sess_queued", "MAIN.sess_queued"},
      {"MainCacheHit", "main_cache_hit", "cache_hit", "MAIN.cache_hit"},
      {"MainCacheMiss", "main_cache_miss", "cache_miss", "MAIN.cache_miss"},
      {"MainCacheHitpass", "main_cache_hitpass", "cache_hitpass", "MAIN.cache_hitpass"},
      {"MainNExpired", "main_n_expired", "n_expired", "MAIN.n_expired"},
      {"MainNLruNuked", "main_n_lru_nuked", "n_lru_nuked", "MAIN.n_lru_nuked"},
      {"MainCacheHitRate", "main_cache_hit_rate", "cache_hit_rate", ""},
      {"MainThreads", "main_threads", "threads", "MAIN.threads"},
      {"MainThreadsCreated", "main_threads_created", "threads_created", "MAIN.threads_created"},
      {"MainThreadsFailed", "main_threads_failed", "threads_failed", "MAIN.threads_failed"},
      {"MainThreadsLimited", "main_threads_limited", "threads_limited", "MAIN.threads_limited"},
      {"MainThreadQueueLen", "main_thread_queue_len", "thread_queue_len", "MAIN.thread_queue_len"},
      {"MainBackendConn", "main_backend_conn", "backend_conn", "MAIN.backend_conn"},
      {"MainBackendRecycle", "main_backend_recycle", "backend_recycle", "MAIN.backend_recycle"},
      {"MainBackendReuse", "main_backend_reuse", "backend_reuse", "MAIN.backend_reuse"},
      {"MainBackendToolate", "main_backend_toolate", "backend_toolate", "MAIN.backend_toolate"},
      {"MainBackendFail", "main_backend_fail", "backend_fail", "MAIN.backend_fail"},
      {"MainBackendUnhealthy", "main_backend_unhealthy", "backend_unhealthy",
       "MAIN.backend_unhealthy"},
      {"MainBackendBusy", "main_backend_busy", "backend_busy", "MAIN.backend_busy"},
      {"MainBackendReq", "main_backend_req", "backend_req", "MAIN.backend_req"},
      {"MainEsiErrors", "main_esi_errors", "esi_errors", "MAIN.esi_errors"},
      {"MainEsiWarnings", "main_esi_warnings", "esi_warnings", "MAIN.esi_warnings"},
  };
  // Must stop the test on a mismatch, as the loop reads kFields at every index of the expected
  // list.
  ASSERT_EQ(Varnish::kFields.size(), expected.size());
  Keys keys;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Varnish::kFields[i].name, expected[i].name) << i;
    EXPECT_EQ(Varnish::kFields[i].storageKey, expected[i].storageKey) << i;
    EXPECT_EQ(Varnish::kFields[i].key, expected[i].key) << i;
    EXPECT_EQ(Varnish::kFields[i].counter, expected[i].counter) << i;
    // Gathers the JSON keys, not the storage keys, since those are what visit() reports in the
    // check after the loop.
    keys.push_back(expected[i].key);
  }
  // The cpu and memory members come after the table rows and before skip. They are visited and
  // encoded like other texts but have no row in kFields.
  EXPECT_EQ(keysOf(Varnish{}), plus(keys, {"cpu", "memory", "skip"}));
}

// Writing each key's own name through field() must land it under that key, for every key: a
// look-up that is off by one or falls back to another slot shows here.
template <class T>
void expectFieldReachesItsKey(const char* record) {
  T r;
  Keys keys;
  // textsOf() returns copies, so writing into r inside the loop does not disturb the list being
  // walked.
  for (const auto& [key, text] : textsOf(r)) {
    // A text that field() does not offer gives null and is left out of the later checks. For
    // Varnish that applies to cpu and memory.
    if (std::string* f = r.field(key)) {
      *f = key;
      keys.push_back(key);
    }
  }
  // Without this, a field() that returned null for every key would leave both loops below with
  // nothing to compare, and the helper would pass.
  ASSERT_FALSE(keys.empty()) << record;
  // Makes the next loop call field() on a const object, so reading through a const record is
  // covered as well as the writing above.
  const T& cr = r;
  for (const auto& key : keys) {
    ASSERT_NE(cr.field(key), nullptr) << record << " " << key;
    // Catches two keys that share one slot: the later write replaces the earlier one, so the
    // earlier key reads back the other key's name. The null check before it is fatal because this
    // line dereferences the pointer.
    EXPECT_EQ(*cr.field(key), key) << record;
  }
  // Reads the texts back through visit() and not through field(). If field() had two slots
  // swapped, writing and reading through it would agree with each other; only the visited key next
  // to the stored text shows the swap.
  for (const auto& [key, text] : textsOf(r)) {
    if (r.field(key)) {
      EXPECT_EQ(text, key) << record;
    }
  }
}

// A fatal failure inside the helper leaves only that helper call, so the remaining records are
// still checked.
TEST(IntegrationRecordsLookup, FieldReachesTheTextUnderItsKey) {
  expectFieldReachesItsKey<Iis>("Iis");
  expectFieldReachesItsKey<SingleDiskHealth>("SingleDiskHealth");
  expectFieldReachesItsKey<Redis>("Redis");
  expectFieldReachesItsKey<Apache>("Apache");
  expectFieldReachesItsKey<Varnish>("Varnish");
  // Every text of these records is reachable, not only some.
  EXPECT_EQ(textsOf(Iis{}).size(), 96u);
  // The counts follow the hand-written lists: 105 for a disk entry, 47 for Redis and 35 for
  // Apache. Lists and flags are not counted, as textsOf() keeps std::string members only. Adding a
  // text member means updating the count along with its key list.
  EXPECT_EQ(textsOf(SingleDiskHealth{}).size(), 105u);
  EXPECT_EQ(textsOf(Redis{}).size(), 47u);
  EXPECT_EQ(textsOf(Apache{}).size(), 35u);
  for (const auto& [key, text] : textsOf(Varnish{})) {
    // Compares two truth values, so it fails both when a table text is out of reach and when cpu
    // or memory becomes reachable through field().
    EXPECT_EQ(Varnish{}.field(key) != nullptr, key != "cpu" && key != "memory") << key;
  }
}

// An unknown key must give null, not a fallback slot, or a value would be stored under the wrong
// key without notice. The cases cover members that are not texts, names from outside the record
// and differences in letter case.
TEST(IntegrationRecordsLookup, UnknownKeysAndNames) {
  Iis iis;
  Redis redis;
  SingleDiskHealth disk;
  Apache apache;
  Varnish varnish;
  EXPECT_EQ(iis.field("skip"), nullptr);
  EXPECT_EQ(iis.field(""), nullptr);
  // The keys member exists but is a list of integers, so a look-up that returns a pointer to text
  // has nothing to give for it.
  EXPECT_EQ(redis.field("keys"), nullptr);
  // The INFO field is rejected_connections, the member rejected_conns: the collector maps it.
  EXPECT_EQ(redis.field("rejected_connections"), nullptr);
  // The member's key is power_on_hours; the look-up does not fold case.
  EXPECT_EQ(disk.field("Power_On_Hours"), nullptr);
  EXPECT_EQ(varnish.field("cpu"), nullptr);
  EXPECT_EQ(varnish.field("MAIN.sess_conn"), nullptr);

  // Apache: page keys match field names exactly, case included; JSON keys are not names.
  ASSERT_NE(apache.fieldNamed("Load1"), nullptr);
  // Compares addresses, not texts. Every text is still empty here, so equal contents would prove
  // nothing, while equal pointers show that both look-ups end at the same member of the same
  // object.
  EXPECT_EQ(apache.fieldNamed("Load1"), apache.field("load_1"));
  EXPECT_EQ(apache.fieldNamed("TotalKBytes"), apache.field("total_k_bytes"));
  EXPECT_EQ(apache.fieldNamed("load1"), nullptr);
  EXPECT_EQ(apache.fieldNamed("load_1"), nullptr);
  // The skip flag is a member of the record but not a row of kFields, so it cannot be reached by
  // name either.
  EXPECT_EQ(apache.fieldNamed("Skip"), nullptr);
  EXPECT_EQ(apache.field("Load1"), nullptr);

  // Varnish: counter lines convert to field names; other sections match nothing.
  ASSERT_NE(varnish.fieldNamed("MainNLruNuked"), nullptr);
  EXPECT_EQ(varnish.fieldNamed("MainNLruNuked"), varnish.field("n_lru_nuked"));
  EXPECT_EQ(varnish.fieldNamed("MgtUptime"), nullptr);
  // Cpu is a real member of Varnish, set directly by its name, but it stays outside the look-ups
  // because it has no table row.
  EXPECT_EQ(varnish.fieldNamed("Cpu"), nullptr);
}

// One encoding comparison. The text is produced when the table is built, so a writer failure
// reported by encode() appears before the comparisons run.
struct Encoding {
  const char* record;
  std::string actual;
  std::string expected;
};

// Fixes how default values look in the document: texts are "", numbers 0, flags false, and
// containers that were never created are null. A nested record is still written in full, as
// connections in Nginx shows.
TEST(IntegrationRecordsEncoding, EmptyValues) {
  // Adjacent raw strings are joined into one literal, so the line breaks between them add nothing
  // to the expected text. The three long text records are built from the key lists with
  // emptyTexts().
  const std::vector<Encoding> cases = {
      {"Nginx", encode(Nginx{}),
       R"({"connections":{"active":0,"accepted":0,"handled":0,"reading":0,"writing":0,)"
       R"("waiting":0},"requests":0,"skip":false})"},
      {"Mysql", encode(Mysql{}),
       R"({"threads_count":"","max_used_connections":"","have_query_cache":"","com_select":"",)"
       R"("com_delete":"","questions":"","query":"","cpu":"","memory":"","process_lists":null,)"
       R"("skip":false})"},
      {"Couchdb", encode(Couchdb{}), R"({"stats":null,"skip":false})"},
      {"Docker", encode(Docker{}),
       R"({"disk_usage":null,"images":null,"containers":null,"containers_map":null,)"
       R"("up_containers_count":0,"volumes":null,"networks":null,"skip":false})"},
      {"Netstat", encode(Netstat{}),
       R"({"ports":null,"kernel_routes":null,"network_interfaces":null})"},
      {"DiskHealth", encode(DiskHealth{}), R"({"disks":null,"health":"","skip":false})"},
      {"SupervisorContainer", encode(SupervisorContainer{}), R"({"proc":null})"},
      {"Haproxy", encode(Haproxy{}), R"({"proxies":null,"skip":false})"},
      {"Rabbitmq", encode(Rabbitmq{}),
       R"({"overview":null,"exchanges":null,"nodes":null,"queues":null,"sent_octets":0,)"
       R"("received_octets":0,"skip":false})"},
      {"Fpm", encode(Fpm{}),
       R"({"pool":"","process_manager":"","start_time":0,"start_since":0,"accepted_conn":0,)"
       R"("accepted_conn_per_second":0,"listen_queue":0,"max_listen_queue":0,)"
       R"("listen_queue_len":0,"idle_processes":0,"active_processes":0,"total_processes":0,)"
       R"("max_active_processes":0,"max_children_reached":0,"slow_requests":0,)"
       R"("average_requests_per_process":0,"average_request_duration_per_process":0,)"
       R"("average_last_request_cpu_per_process":0,"average_last_request_memory_per_process":0,)"
       R"("skip":false})"},
      {"Iis", encode(Iis{}), emptyTexts(kIisKeys, R"(,"skip":false)")},
      {"Redis", encode(Redis{}), emptyTexts(kRedisTextKeys, R"(,"keys":null,"skip":false)")},
      {"SingleDiskHealth", encode(SingleDiskHealth{}), emptyTexts(kSingleDiskHealthKeys, "")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.record;
}

// A container that was created but holds nothing must encode as [] or {}, and one that was never
// created as null, so the document keeps the two states apart.
TEST(IntegrationRecordsEncoding, CreatedButEmptyContainersAreNotNull) {
  Mysql mysql;
  // Calling emplace() without arguments creates an empty list in place; until then the member
  // encodes as null, as the test above expects.
  mysql.ProcessLists.emplace();
  // Searching for the end of the record, closing brace included, ties the result to the last two
  // members without repeating the empty texts before them.
  EXPECT_NE(encode(mysql).find(R"("process_lists":[],"skip":false})"), std::string::npos);

  Redis redis;
  redis.Keys.emplace();
  EXPECT_NE(encode(redis).find(R"("keys":[],"skip":false})"), std::string::npos);
  // Replaces the empty list created above. The zero in the middle must stay in the output, since
  // its position is part of the list.
  redis.Keys = std::vector<std::int64_t>{12, 0, 3};
  EXPECT_NE(encode(redis).find(R"("keys":[12,0,3],"skip":false})"), std::string::npos);

  // Maps take braces where lists take brackets. Designated initializers have to follow the
  // declaration order of the members, here Proxies before Skip.
  EXPECT_EQ(
      encode(Haproxy{
          .Proxies =
              std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>{},
          .Skip = false}),
      R"({"proxies":{},"skip":false})");
  EXPECT_EQ(encode(SupervisorContainer{.Proc = std::map<std::string, Supervisor>{}}),
            R"({"proc":{}})");
  EXPECT_EQ(encode(Couchdb{.Stats = std::map<std::string, JsonValue>{}, .Skip = false}),
            R"({"stats":{},"skip":false})");
}

// Shows the three states of a socket table side by side with its number types: a filled list of
// ports, one route, and an interface list that is created but empty.
TEST(IntegrationRecordsEncoding, SocketTablesAndUnsignedPorts) {
  Netstat n;
  // 65535 is the highest port number and would turn into -1 in a signed 16-bit type. User and
  // Inode are texts and come out in quotes, while Pid is a number and does not.
  n.Ports = {{.Proto = "tcp",
              .RecvQ = 0,
              .SendQ = 1,
              .LocalAddress = "0.0.0.0",
              .ForeignAddress = "0.0.0.0",
              .LocalPort = 65535,
              .ForeignPort = 0,
              .User = "0",
              .Inode = "12345",
              .NetworkProtocol = "tcp",
              .Pid = 812,
              .ProgramName = "sshd"}};
  // Filled by position: destination, gateway, genmask, flags, mss, window, irtt, iface.
  // Destination and genmask hold the same text and the three numbers are all 0, so when members
  // move, rely on the key order test and not on this row.
  n.KernelRoutes = {{"0.0.0.0", "192.0.2.1", "0.0.0.0", "UG", 0, 0, 0, "eth0"}};
  n.NetworkInterfaces.emplace();
  EXPECT_EQ(encode(n),
            R"({"ports":[{"proto":"tcp","recv_q":0,"send_q":1,"local_address":"0.0.0.0",)"
            R"("foreign_address":"0.0.0.0","local_port":65535,"foreign_port":0,"user":"0",)"
            R"("inode":"12345","network_protocol":"tcp","pid":812,"program_name":"sshd"}],)"
            R"("kernel_routes":[{"destination":"0.0.0.0","gateway":"192.0.2.1",)"
            R"("genmask":"0.0.0.0","flags":"UG","mss":0,"window":0,"irtt":0,"iface":"eth0"}],)"
            R"("network_interfaces":[]})");
}

TEST(IntegrationRecordsEncoding, DockerListsAndContainerMap) {
  Docker d;
  // The largest unsigned 64-bit value must come out digit for digit. A signed type would write -1,
  // and a double would round it up to 18446744073709551616. The two counts beside it are texts and
  // stay in quotes.
  d.DiskUsages = {{"local_volumes", "1", "3", std::numeric_limits<std::uint64_t>::max()}};
  DockerContainer web;
  web.Id = "0123456789ab";
  web.Name = "web.1";
  web.Size = 1610612736;
  web.CpuPercent = "0.15%";
  // The same container goes into the list and the map, so its expected JSON appears twice. Its map
  // key is web1 while its Name is web.1: the key is written as given, not taken from the record.
  d.Containers = {web};
  d.ContainersMap = {{"web1", web}, {"Web", DockerContainer{}}};
  d.UpContainersCount = 1;
  // Networks is created empty and must give [], while the untouched Images and Volumes give null
  // in the same document.
  d.Networks = std::vector<DockerNetwork>{};
  const std::string container =
      R"({"id":"0123456789ab","image":"","command":"","running_for":"","status":"",)"
      R"("ports":"","name":"web.1","size":1610612736,"cpu_percent":"0.15%",)"
      R"("memory_percent":"","block_io":"","net_io":""})";
  const std::string emptyContainer =
      R"({"id":"","image":"","command":"","running_for":"","status":"","ports":"","name":"",)"
      R"("size":0,"cpu_percent":"","memory_percent":"","block_io":"","net_io":""})";
  // Map members by key bytes: "Web" (0x57) before "web1".
  EXPECT_EQ(encode(d),
            R"({"disk_usage":[{"type":"local_volumes","active_count":"1","total_count":"3",)"
            R"("size":18446744073709551615}],"images":null,"containers":[)" +
                container + R"(],"containers_map":{"Web":)" + emptyContainer + R"(,"web1":)" +
                container +
                R"(},"up_containers_count":1,"volumes":null,"networks":[],"skip":false})");
}

// Inserts entries out of order and expects each level of the nested maps sorted, which keeps the
// encoded text the same whatever order the values arrived in.
TEST(IntegrationRecordsEncoding, NestedMapsSortByKeyBytes) {
  Haproxy h;
  // The outer map has to exist before the lines below dereference it; from there on, operator[]
  // creates the missing inner maps.
  h.Proxies.emplace();
  (*h.Proxies)["web"]["FRONTEND"] = {{"scur", "3"}, {"pxname", "web"}, {"check_status", ""}};
  (*h.Proxies)["web"]["BACKEND"] = {{"pxname", "web"}};
  (*h.Proxies)["api"][""] = {};
  // Sorting applies at all three levels: api before web, BACKEND before FRONTEND, and
  // check_status, pxname, scur although scur was given first.
  EXPECT_EQ(encode(h),
            R"({"proxies":{"api":{"":{}},"web":{"BACKEND":{"pxname":"web"},)"
            R"("FRONTEND":{"check_status":"","pxname":"web","scur":"3"}}},"skip":false})");

  SupervisorContainer s;
  // Filled by position: name, status, pid, uptime, end, skip. Here worker:1 is listed first, but
  // cron comes first in the output. The pid is a text in this record, so 42 is written in quotes.
  s.Proc = {{"worker:1", {"worker:1", "RUNNING", "42", "0:01:02", "", false}},
            {"cron", {"cron", "UNKNOWN", "", "", "", false}}};
  EXPECT_EQ(encode(s), R"({"proc":{"cron":{"name":"cron","status":"UNKNOWN","pid":"","uptime":"",)"
                       R"("end":"","skip":false},"worker:1":{"name":"worker:1","status":"RUNNING",)"
                       R"("pid":"42","uptime":"0:01:02","end":"","skip":false}}})");
}

TEST(IntegrationRecordsEncoding, JsonValuesAndFloats) {
  Couchdb c;
  c.Stats = std::map<std::string, JsonValue>{
      {"node@b", JsonValue::Object{{"httpd", JsonValue::Object{{"requests", 0.5}}},
                                   {"couch_log", JsonValue::Object{{"level", 0.0}}}}},
      {"node@a", JsonValue::Object{}},
  };
  c.Skip = false;
  // Object members are sorted inside the JSON values too: node@a comes before node@b, and
  // couch_log before httpd, the reverse of the order in which they were given.
  EXPECT_EQ(encode(c), R"({"stats":{"node@a":{},"node@b":{"couch_log":{"level":0},)"
                       R"("httpd":{"requests":0.5}}},"skip":false})");

  Rabbitmq r;
  // The listeners array keeps its order, an object, then null, then true, while the map around it
  // is sorted and puts listeners before rabbitmq_version.
  r.Overview = std::map<std::string, JsonValue>{
      {"rabbitmq_version", std::string("3.12.1")},
      {"listeners", JsonValue::Array{JsonValue::Object{{"port", 5672.0}}, nullptr, true}}};
  // Created but empty, so queues gives {} next to the null of exchanges and nodes, which were
  // never set.
  r.Queues.emplace();
  r.SentOctets = 1536.25;
  r.ReceivedOctets = 100;
  EXPECT_EQ(encode(r),
            R"({"overview":{"listeners":[{"port":5672},null,true],"rabbitmq_version":"3.12.1"},)"
            R"("exchanges":null,"nodes":null,"queues":{},"sent_octets":1536.25,)"
            R"("received_octets":100,"skip":false})");

  Fpm f;
  f.Pool = "www";
  // The value is 2^53 + 1. Passing through a double would turn it into 9007199254740992, one less.
  f.AcceptedConn = 9007199254740993;  // beyond a double's exact range: must stay an integer
  f.AverageLastRequestCpuPerProcess = 12.5;
  f.AverageLastRequestMemoryPerProcess = 2097152;
  const std::string json = encode(f);
  // The comma after the digits is part of the search text, so a longer number that merely starts
  // with the same digits cannot match.
  EXPECT_NE(json.find(R"("accepted_conn":9007199254740993,)"), std::string::npos) << json;
  // The two averages are checked up to the closing brace: 12.5 keeps its fraction, and 2097152
  // must appear in plain digits, without an exponent.
  EXPECT_NE(json.find(R"("average_last_request_cpu_per_process":12.5,)"
                      R"("average_last_request_memory_per_process":2097152,"skip":false})"),
            std::string::npos)
      << json;
}

// Sets the first and last entries of the long tables and checks only the two ends of the text,
// which shows that a value set through a look-up lands in its place without listing every empty
// member in between.
TEST(IntegrationRecordsEncoding, FilledTextsOfTableRecords) {
  DiskHealth h;
  SingleDiskHealth disk;
  *disk.field("disk") = "/dev/sda";
  *disk.field("health") = "1";
  *disk.field("tar") = "7";
  // The list receives a copy of disk, so its fields have to be set before this line; later changes
  // to disk would not reach the document.
  h.Disks = {disk};
  h.Health = "1";
  const std::string json = encode(h);
  // Model and serial lie between the two filled texts and must still be written as empty strings,
  // not left out.
  EXPECT_TRUE(json.starts_with(R"({"disks":[{"disk":"/dev/sda","model":"","serial":"",)"
                               R"("health":"1","type":"")"))
      << json;
  // The tar key is the last of the 105, so its entry closes the disk object. The health after it
  // belongs to DiskHealth, not to the disk.
  EXPECT_TRUE(json.ends_with(R"("tar":"7"}],"health":"1","skip":false})")) << json;

  Varnish v;
  *v.fieldNamed("MainSessConn") = "1.50";
  *v.field("esi_warnings") = "0";
  // Cpu and Memory are assigned as members because neither field() nor fieldNamed() returns them.
  v.Cpu = "0.3";
  v.Memory = "120.5";
  const std::string vj = encode(v);
  // The value set through the field name appears under the JSON key sess_conn. It is a text, so
  // 1.50 keeps its trailing zero, where a number would lose it.
  EXPECT_TRUE(vj.starts_with(R"({"sess_conn":"1.50","client_req":"",)")) << vj;
  // The last table row, set through its JSON key, is followed directly by cpu, memory and skip,
  // which confirms that the members outside the table are written after it.
  EXPECT_TRUE(vj.ends_with(R"("esi_warnings":"0","cpu":"0.3","memory":"120.5","skip":false})"))
      << vj;
}

}  // namespace
}  // namespace corvanel
