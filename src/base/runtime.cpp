#include "base/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "base/console.h"

namespace corvanel {
namespace {

// Never destroyed: an exit from one task may run while another still reads it.
struct LastLine {
  std::mutex mu;
  std::function<void(std::string_view)> writer;
};
LastLine& lastLine() {
  static LastLine* const l = new LastLine;
  return *l;
}

// A plain atomic flag: constant-initialised and trivially destructible, so it is valid in every
// phase of the process's life.
std::atomic<bool> gExiting{false};

// The first caller goes on to end the process; a later one never returns (the first one's _exit
// ends it too).
void claimExit() {
  if (!gExiting.exchange(true)) return;
  for (;;) ::pause();
}

// Flushes stdio, then points standard output and error at the null device: nothing a task still
// prints there (in the daemon the launcher's log descriptors) can follow the last line.
void silenceStdio() {
  std::fflush(nullptr);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return;
  ::dup2(devNull, STDOUT_FILENO);
  ::dup2(devNull, STDERR_FILENO);
}

std::function<void(std::string_view)> currentWriter() {
  LastLine& l = lastLine();
  std::lock_guard lock(l.mu);
  return l.writer;
}

}  // namespace

Runtime& runtime() {
  static Runtime r{
      .sleepFor = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
      .threadStartRefusal = {},
  };
  return r;
}

void setLastLineWriter(std::function<void(std::string_view line)> writer) {
  LastLine& l = lastLine();
  std::lock_guard lock(l.mu);
  l.writer = std::move(writer);
}

void exitProcessWithLine(int status, std::string_view message) {
  claimExit();
  const std::string built = detail::buildMessage({std::string(message)});
  if (const auto writer = currentWriter()) {
    // The writer has a descriptor of its own (the daemon's log file), so standard output and
    // error can be shut first.
    silenceStdio();
    detail::printMessage(built, false);  // kept, as every printed line is
    writer(getTimeStringBuffer() + built + "\n");
  } else {
    // The line goes to standard error itself; a task may still print there in the moment
    // before the end.
    std::fflush(nullptr);
    detail::printMessage(built, true);
    std::fflush(nullptr);
  }
  ::_exit(status);
}

}  // namespace corvanel
