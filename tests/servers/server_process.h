// Real server software for tests: a private temporary directory, a free port on 127.0.0.1, the
// server as a child process in its own process group with its output captured to a log, a
// readiness wait with a deadline, and a stop (SIGTERM, then SIGKILL after a deadline) that the
// destructor also performs. The log is printed when the running test has failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvanel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int freeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:port right now.
bool loopbackPortAccepts(int port);

// Sends request to 127.0.0.1:port on a new connection, then reads until the server closes it
// (at most 5 s): the answer, or "" when the connection failed.
std::string loopbackExchange(int port, const std::string& request);

// The absolute path of program on the search path, or "" when it is not there.
std::string findProgram(const std::string& program);

class ServerProcess {
 public:
  // Creates the temporary directory; nothing runs yet.
  ServerProcess();
  // Stops the server if it runs, prints its log when the test failed, removes the directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The server's private directory (configuration, pid and data files go here).
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Starts argv (argv[0] an absolute path) with the environment of this process, standard input
  // from /dev/null and both outputs appended to the log. False, with the reason in the log, when
  // it could not be started or a server is already running.
  bool start(const std::vector<std::string>& argv);

  // Polls ready() every 20 ms until it holds (true) or the deadline passes or the server exits
  // (false). Loaded machines are slow: give it seconds, not milliseconds.
  bool waitUntil(const std::function<bool()>& ready,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Whether the child is still running (reaps it when it has exited).
  bool running();

  // SIGTERM, then SIGKILL to its process group after deadline; reaps it. Returns the wait status
  // text ("exit status 0", "signal: killed", ...) or "" when nothing was running.
  std::string stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Everything the server wrote so far.
  std::string log() const;

 private:
  void reap(int status);

  TempDir dir_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::string exitText_;
};

}  // namespace corvanel::testing
