// SendDataLog: one collection failure, sent in the payload. sendDataLog is the process-wide
// list of them; the collection pass drains it into each payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvanel {

struct SendDataLog {
  std::uint32_t TypeId = 0;  // JSON "type_id"
  std::string Message;       // JSON "message"
  bool operator==(const SendDataLog&) const = default;
  template <class V>
  void visit(V&& v) const {
    v("type_id", TypeId);
    v("message", Message);
  }
};

// Type id of a pid file that cannot be read.
inline constexpr std::uint32_t kTypeIdPidFile = 1990;

void appendSendDataLog(SendDataLog entry);
// A collection failure: the line in verbose mode (kept for the next payload's console lines
// either way) and the failure entry. printed is what the console shows, logged what the entry
// carries, where the two differ.
void reportFailure(const std::string& message, std::uint32_t typeId);
void reportFailure(const std::string& printed, const std::string& logged, std::uint32_t typeId);

// Returns every entry recorded so far and empties the list.
std::vector<SendDataLog> drainSendDataLog();

// While it lives, what this thread appends (appendSendDataLog, reportFailure) goes to `into`
// instead of the list: a step run on a thread of its own keeps its entries apart, for its caller
// to add in its own order, or to drop with a result given up on. Nests; the innermost wins.
class SendDataLogCapture {
 public:
  explicit SendDataLogCapture(std::vector<SendDataLog>& into);
  ~SendDataLogCapture();
  SendDataLogCapture(const SendDataLogCapture&) = delete;
  SendDataLogCapture& operator=(const SendDataLogCapture&) = delete;

 private:
  std::vector<SendDataLog>* outer_;
};

}  // namespace corvanel
