#include "integrations/varnish/record.h"

#include "integrations/record_fields.h"

namespace corvanel {

// The size of the std::to_array result must equal the declared count, so a key left out or
// added by mistake fails to compile.
constinit const std::array<VarnishField, Varnish::kCount> Varnish::kFields =
    std::to_array<VarnishField>({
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
        {"MainThreadQueueLen", "main_thread_queue_len", "thread_queue_len",
         "MAIN.thread_queue_len"},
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
    });

std::string* Varnish::field(std::string_view key) {
  return fieldAt(Fields, fieldIndex<VarnishField>(kFields, key, &VarnishField::key));
}
const std::string* Varnish::field(std::string_view key) const {
  return fieldAt(Fields, fieldIndex<VarnishField>(kFields, key, &VarnishField::key));
}
std::string* Varnish::fieldNamed(std::string_view name) {
  return fieldAt(Fields, fieldIndex<VarnishField>(kFields, name, &VarnishField::name));
}

}  // namespace corvanel
