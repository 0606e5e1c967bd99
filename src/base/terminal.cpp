#include "base/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "base/console.h"
#include "base/http.h"
#include "base/redact.h"

namespace corvanel {
namespace {

constexpr std::array kRestoringSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the signal handler; set only while echo is off (one prompt at a time).
struct termios savedTerminal {};
struct sigaction savedActions[kRestoringSignals.size()]{};
volatile sig_atomic_t echoIsOff = 0;

void restoreAndRedeliver(int sig) {
  if (echoIsOff != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  echoIsOff = 0;
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    if (kRestoringSignals[i] == sig) ::sigaction(sig, &savedActions[i], nullptr);
  }
  // Blocked while this handler runs: delivered with the earlier disposition once it returns.
  ::raise(sig);
}

// Echo off for its lifetime; the handlers bring the settings back if a signal ends the process.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restoreAndRedeliver;
    ::sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &sa, &savedActions[i]);
    }
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    echoIsOff = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) echoIsOff = 0;
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    if (echoIsOff != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    echoIsOff = 0;
    for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
      ::sigaction(kRestoringSignals[i], &savedActions[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
};

}  // namespace

std::optional<std::string> readStdinSecretLine() {
  if (::isatty(STDIN_FILENO) == 0) return readStdinLine();
  std::optional<std::string> line;
  {
    EchoOff quiet;
    line = readStdinLine();
  }
  // The line end the person typed was not shown; the next output starts on a line of its own.
  printOut("\n");
  return line;
}

std::string httpWaitText(std::string_view url) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(HttpOptions{}.timeout);
  return redactUrlCredentials(std::string(url)) + " (up to " + std::to_string(seconds.count()) +
         " s)";
}

void noteWaitOnTerminal(std::string_view text) {
  if (::isatty(STDERR_FILENO) == 0) return;
  writeStderrLine(text);
}

}  // namespace corvanel
