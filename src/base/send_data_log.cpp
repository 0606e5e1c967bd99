#include "base/send_data_log.h"

#include <mutex>

#include "base/console.h"

namespace corvanel {
namespace {

// Collectors append from the collection task; commands have a single flow. The lock is cheap
// and keeps a stray use from another task safe.
struct List {
  std::mutex mu;
  std::vector<SendDataLog> entries;
};
List& list() {
  static List l;
  return l;
}

}  // namespace

void appendSendDataLog(SendDataLog entry) {
  auto& l = list();
  std::lock_guard lock(l.mu);
  l.entries.push_back(std::move(entry));
}

void reportFailure(const std::string& message, std::uint32_t typeId) {
  reportFailure(message, message, typeId);
}

void reportFailure(const std::string& printed, const std::string& logged, std::uint32_t typeId) {
  fmtPrintlnWithTimeVerbose(printed);
  appendSendDataLog({typeId, logged});
}

std::vector<SendDataLog> drainSendDataLog() {
  auto& l = list();
  std::lock_guard lock(l.mu);
  std::vector<SendDataLog> out;
  out.swap(l.entries);
  return out;
}

std::size_t sendDataLogSize() {
  auto& l = list();
  std::lock_guard lock(l.mu);
  return l.entries.size();
}

std::vector<SendDataLog> sendDataLogFrom(std::size_t first) {
  auto& l = list();
  std::lock_guard lock(l.mu);
  if (first >= l.entries.size()) return {};
  return {l.entries.begin() + static_cast<std::ptrdiff_t>(first), l.entries.end()};
}

}  // namespace corvanel
