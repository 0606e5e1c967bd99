// The systemd journal, written over its native socket (/run/systemd/journal/socket): one
// datagram per line, no library. The daemon keeps its own rotating log; under systemd its lines
// also go here, so `journalctl -u corvanel` shows what the log file shows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/settings.h"

namespace corvanel {

inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// Whether systemd started this process (it sets INVOCATION_ID for every service process).
bool startedBySystemd(const EnvLookup& env);

// One journal entry: MESSAGE (its line end dropped), SYSLOG_IDENTIFIER=corvanel and PRIORITY=6
// (informational: the agent's lines have no levels). A message holding a line break is sent in
// the protocol's length-prefixed form.
std::string journalDatagram(std::string_view message);

class JournalWriter {
 public:
  // A writer connected to the socket at path; nullptr when there is none to connect to.
  static std::unique_ptr<JournalWriter> connect(std::string_view path = kJournalSocket);
  // Sends one entry. Never blocks and never fails the caller: a journal that is gone or full
  // loses the line, the log file still has it.
  void send(std::string_view message) const;

 private:
  explicit JournalWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace corvanel
