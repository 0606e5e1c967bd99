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

// How many entries the list holds, and a copy of those from index first on; together they show
// what one step of a pass recorded without taking anything out of the list.
std::size_t sendDataLogSize();
std::vector<SendDataLog> sendDataLogFrom(std::size_t first);

}  // namespace corvanel
