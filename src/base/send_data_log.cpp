#include "base/send_data_log.h"

#include <mutex>
#include <utility>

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

// Where this thread's entries go instead of the list, if anywhere.
thread_local std::vector<SendDataLog>* captured = nullptr;

}  // namespace

SendDataLogCapture::SendDataLogCapture(std::vector<SendDataLog>& into)
    : outer_(std::exchange(captured, &into)) {}

SendDataLogCapture::~SendDataLogCapture() { captured = outer_; }

void appendSendDataLog(SendDataLog entry) {
  if (captured != nullptr) {
    captured->push_back(std::move(entry));
    return;
  }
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

}  // namespace corvanel
