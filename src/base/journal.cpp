#include "base/journal.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvanel {
namespace {

// Far below the socket's datagram limit; a longer line (a verbose response body) is cut.
constexpr std::size_t kMaxMessage = 48 << 10;

}  // namespace

bool startedBySystemd(const EnvLookup& env) {
  const auto id = env("INVOCATION_ID");
  return id.has_value() && !id->empty();
}

std::string journalDatagram(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage);
  std::string out = "SYSLOG_IDENTIFIER=corvanel\nPRIORITY=6\n";
  if (message.find('\n') == std::string_view::npos) {
    out += "MESSAGE=";
    out += message;
    out += '\n';
    return out;
  }
  // The field name, a line end, the value's length as 64-bit little endian, the value, a line end.
  out += "MESSAGE\n";
  std::uint64_t n = message.size();
  for (int i = 0; i < 8; ++i, n >>= 8) out.push_back(static_cast<char>(n & 0xff));
  out += message;
  out += '\n';
  return out;
}

std::unique_ptr<JournalWriter> JournalWriter::connect(std::string_view path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return nullptr;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return nullptr;
  }
  return std::unique_ptr<JournalWriter>(new JournalWriter(std::move(fd)));
}

void JournalWriter::send(std::string_view message) const {
  const std::string datagram = journalDatagram(message);
  while (::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace corvanel
