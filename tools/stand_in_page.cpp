// corvanel-stand-in-page: a status page on 127.0.0.1 that is slow or silent, to watch the agent
// beside a server that answers late or never. Serves one file's text as the answer to every GET
// after a delay, or (--silent) takes connections into the kernel's queue and never answers.
// Prints "listening on 127.0.0.1:PORT" once it is ready.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kUsage =
    "Usage: corvanel-stand-in-page [--port N] [--delay-ms MS] (--body FILE | --silent)\n"
    "\n"
    "A status page on 127.0.0.1 (loopback only) for trying the agent beside a slow or hung\n"
    "server. Every request, whatever its path, is answered 200 with FILE's text after MS\n"
    "milliseconds (default 0), one connection at a time per request thread. With --silent,\n"
    "connections are taken into the listen queue and never answered.\n"
    "\n"
    "Options:\n"
    "  --port N       port to listen on (default 0: a free one, printed)\n"
    "  --delay-ms MS  wait before each answer\n"
    "  --body FILE    the answer's body\n"
    "  --silent       never answer\n"
    "  --help         show this text\n";

// Succeeds only if the number takes up the whole text: "80" passes, while "80x" stops at the x and
// fails although out already holds 80. Empty text, a sign or a leading space fails as well, since
// from_chars skips none of them.
bool parseNumber(std::string_view text, unsigned long& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

// Reads the request head (up to the blank line), waits, answers, closes.
void answer(int fd, std::chrono::milliseconds delay, const std::string& body) {
  // The blank line can arrive split over two reads, so the search runs over everything gathered so
  // far and not just the latest piece. The size check keeps a client that never sends a blank line
  // from growing head without end.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of input or a read error only ends the reading; the delay and the answer still follow.
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // The delay counts from the end of the reading, so a slow request adds to the total time.
  std::this_thread::sleep_for(delay);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  // write may take only part of the reply, so each round continues from the first unsent byte.
  while (sent < reply.size()) {
    const ssize_t n = ::write(fd, reply.data() + sent, reply.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0, delayMs = 0;
  std::string bodyFile;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last without its value matches none of the value branches and is reported as
    // an unknown argument.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg == "--port" && hasValue) {
      if (!parseNumber(argv[++i], port) || port > 65535) {
        std::cerr << "corvanel-stand-in-page: --port needs a number from 0 to 65535\n";
        return 2;
      }
    } else if (arg == "--delay-ms" && hasValue) {
      if (!parseNumber(argv[++i], delayMs)) {
        std::cerr << "corvanel-stand-in-page: --delay-ms needs a number of milliseconds\n";
        return 2;
      }
    } else if (arg == "--body" && hasValue) {
      bodyFile = argv[++i];
    } else {
      std::cerr << "corvanel-stand-in-page: unknown argument '" << arg << "'\n\n" << kUsage;
      return 2;
    }
  }
  // Equal sides mean both options or neither: --silent with a file gives true == true, no option
  // at all gives false == false.
  if (silent == !bodyFile.empty()) {
    std::cerr << "corvanel-stand-in-page: give exactly one of --body FILE and --silent\n\n"
              << kUsage;
    return 2;
  }
  std::string body;
  if (!silent) {
    std::ifstream in(bodyFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Tests the file stream, not text: an empty file sets the fail state on text only, and is
    // served with Content-Length 0.
    if (!in) {
      std::cerr << "corvanel-stand-in-page: cannot read " << bodyFile << "\n";
      return 1;
    }
    body = text.str();
  }

  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof a;
  // The order matters: getsockname runs after bind and overwrites a, so with --port 0 the line
  // printed below shows the port the kernel picked.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::cerr << "corvanel-stand-in-page: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << ntohs(a.sin_port) << std::endl;
  if (silent) {
    // Nothing is accepted here; the kernel completes connections by itself until the queue is
    // full. The loop is needed because pause returns after a handled signal.
    for (;;) ::pause();
  }
  for (;;) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // std::thread copies its arguments, so the detached thread has its own body text, and answer
    // closes the client socket. Detaching lets the next client be accepted while this one waits
    // out its delay.
    std::thread(answer, client, std::chrono::milliseconds(delayMs), body).detach();
  }
}
