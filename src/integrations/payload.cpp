#include "integrations/payload.h"

#include <atomic>

namespace corvanel {

Result<std::string> encodeServerData(const serverData& document) {
  // Documents of one host change little from pass to pass: start from the last size seen.
  static std::atomic<std::size_t> lastSize{64 * 1024};
  const std::size_t hint = lastSize.load(std::memory_order_relaxed);
  JsonWriter w(hint + hint / 8);
  writeValue(w, document);
  if (w.failed()) return fail(w.failure());
  lastSize.store(w.text().size(), std::memory_order_relaxed);
  return w.take();
}

}  // namespace corvanel
