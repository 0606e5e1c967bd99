// The journal's native protocol against a datagram socket standing in for journald's.
#include "base/journal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/console.h"
#include "support/test_support.h"

namespace corvanel {
namespace {

// A bound datagram socket: what the daemon's journal writer connects to.
class FakeJournal {
 public:
  explicit FakeJournal(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool bound() const { return bound_; }
  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> next() const {
    std::string buf(1 << 17, '\0');
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(Journal, EntriesInTheNativeFormat) {
  EXPECT_EQ(
      journalDatagram("2026/01/02 10:00:00 daemon started 42 \n"),
      "SYSLOG_IDENTIFIER=corvanel\nPRIORITY=6\nMESSAGE=2026/01/02 10:00:00 daemon started 42 \n");
  // A line break inside: the length-prefixed form, so the entry stays one message.
  const std::string length("\x03\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(journalDatagram("a\nb"),
            "SYSLOG_IDENTIFIER=corvanel\nPRIORITY=6\nMESSAGE\n" + length + "a\nb\n");
  EXPECT_TRUE(startedBySystemd([](std::string_view n) -> std::optional<std::string> {
    if (n == "INVOCATION_ID") return "0123abcd";
    return std::nullopt;
  }));
  EXPECT_FALSE(startedBySystemd([](std::string_view) { return std::optional<std::string>{}; }));
}

TEST(Journal, LogLinesReachTheJournalBesideTheLogFile) {
  testing::TempDir dir;
  const std::string path = dir.file("socket");
  FakeJournal journal(path);
  ASSERT_TRUE(journal.bound());
  std::shared_ptr<const JournalWriter> writer = JournalWriter::connect(path);
  ASSERT_NE(writer, nullptr);

  std::string file;
  setLogSink([&](std::string_view line) { file += line; });
  setLogJournal(writer);
  fmtPrintlnWithTime("daemon started", 42);
  const auto entry = journal.next();
  ASSERT_TRUE(entry.has_value());
  // The journal gets the line without the stream's own date prefix; the file gets all of it.
  const std::string message = entry->substr(entry->find("MESSAGE=") + 8);
  EXPECT_TRUE(message.ends_with("daemon started 42 \n")) << message;
  EXPECT_EQ(file.size(), message.size() + getTimeStringBuffer().size());

  // No journal (a command run by hand): the file alone.
  setLogJournal(nullptr);
  fmtPrintlnWithTime("not for the journal");
  EXPECT_TRUE(file.ends_with("not for the journal \n"));
  EXPECT_FALSE(journal.next().has_value());

  // A journal that went away costs the line there, nothing else.
  setLogJournal(writer);
  ::unlink(path.c_str());
  fmtPrintlnWithTime("still in the file");
  EXPECT_TRUE(file.ends_with("still in the file \n"));
  setLogJournal(nullptr);
  setLogSink(nullptr);
  clearCorvanelLogs();
}

}  // namespace
}  // namespace corvanel
