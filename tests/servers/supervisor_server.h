// A private supervisord with a unix socket in its temporary directory, shared by the server
// tests: one running program, one stopped, one that fails to start (FATAL), two in a group.
// supervisorctl without -c reads supervisord.conf from its working directory first, so the agent
// runs in dir().
#pragma once

#include <string>

#include "servers/server_process.h"
#include "support/test_support.h"

namespace corvanel::testing {

inline std::string supervisorConfig(const std::string& dir) {
  return "[unix_http_server]\nfile=" + dir +
         "/supervisor.sock\n"
         "[supervisord]\nlogfile=" +
         dir + "/supervisord.log\npidfile=" + dir + "/supervisord.pid\nchildlogdir=" + dir +
         "\nnodaemon=true\n"
         "[rpcinterface:supervisor]\n"
         "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n"
         "[supervisorctl]\nserverurl=unix://" +
         dir +
         "/supervisor.sock\n"
         "[program:sleeper]\ncommand=/bin/sleep 1000\n"
         "[program:idle]\ncommand=/bin/sleep 1000\nautostart=false\n"
         "[program:broken]\ncommand=/bin/false\nstartretries=0\n"
         "[group:grp]\nprograms=sleeper,idle\n";
}

class SupervisorServer {
 public:
  // Starts it and waits until every program has left its starting state.
  bool start() {
    const std::string supervisord = findProgram("supervisord");
    if (supervisord.empty()) return false;
    writeFile(proc_.dir() / "supervisord.conf", supervisorConfig(proc_.dir().string()));
    if (!proc_.start({supervisord, "-n", "-c", conf()})) return false;
    return proc_.waitUntil([this] {
      const std::string out = status();
      return out.find("FATAL") != std::string::npos && out.find("RUNNING") != std::string::npos;
    });
  }
  std::string stop() { return proc_.stop(); }
  const std::filesystem::path& dir() const { return proc_.dir(); }
  std::string conf() const { return proc_.file("supervisord.conf"); }
  std::string log() const { return proc_.log(); }

  // `supervisorctl -c <conf> status all` as the test reads it.
  std::string status() const {
    return runProgram({findProgram("supervisorctl"), "-c", conf(), "status", "all"},
                      {{"PATH", "/usr/bin:/bin"}})
        .out;
  }

 private:
  ServerProcess proc_;
};

}  // namespace corvanel::testing
