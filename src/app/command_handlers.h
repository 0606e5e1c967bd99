// The handlers of the command table and their option records. Each prints its outcome and
// returns the exit status: 0 when it did what was asked, 1 when its outcome is a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel {

struct versionT {
  bool OnlyNumber = false;
};

struct registerT {
  std::string Key;
  std::int64_t Region = 0;
  std::string Group;
  std::string SubGroup;
  std::string Notification;
  bool AutoDiscovery = false;
  bool AutoTrigger = false;
  bool AutoUpdate = false;
  bool PingModule = false;
  bool HttpModule = false;
  bool DnsModule = false;
  bool FtpModule = false;
  bool SmtpModule = false;
  bool ImapModule = false;
  bool Pop3Module = false;
  bool Ipv4 = false;
  bool Ipv6 = false;
  bool Heartbeat = false;
};

struct startT {
  bool Daemon = false;
  std::int64_t LogRotationPeriod = 0;
  std::string LogFile;
  bool Verbose = false;
};

struct pauseT {
  std::string Duration;
};

struct uninstallT {
  bool Yes = false;
};

struct collectT {
  bool Pretty = false;
};

struct integrateT {
  bool Verbose = false;
};

void printBanner();
int versionCmd(const versionT& o);
int registerCmd(const registerT& o);
int startCmd(const startT& o);
// args: the process arguments including the program name (the word after "pause" may name the
// duration); words: the free words the parser left after "pause".
int pauseCmd(const pauseT& o, const std::vector<std::string>& args,
             const std::vector<std::string>& words);
int unregisterCmd(const uninstallT& o);
int unpauseCmd();
int discoverCmd();
// `test`: one pass posted to the node exactly as the agent posts it.
int testCmd();
// `collect`: one pass printed as the JSON that would be posted; no registration, no network.
int collectCmd(const collectT& o);
// The process `start -d` launched (args: the process arguments, its own name included). Runs the
// agent until SIGTERM, then ends the process with status 0 without waiting for its tasks.
int runDaemonProcess(const std::vector<std::string>& args);

}  // namespace corvanel
