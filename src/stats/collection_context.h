// What a collection pass takes from the host it runs on: where the host's files are, how its
// commands are found and run, its clocks and waits, and the few other host look-ups. The pass
// hands one context to every collector; tests build their own instead of patching the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/host_paths.h"
#include "base/http.h"
#include "stats/host/disk_space.h"
#include "stats/host/interfaces.h"
#include "stats/host/process_table.h"
#include "stats/host/systemctl_memo.h"

namespace corvanel {

// What the collectors learn of the host in one pass and keep for the next.
struct HostMemory {
  SystemctlFailureMemo systemctlFailure;
  KernelThreadIds kernelThreads;
};

struct CollectionContext {
  // The roots of the host's /proc, /sys and /etc.
  HostPaths paths;
  // lookPath: the program a command name stands for on the search path, nullopt when none.
  std::function<std::optional<std::string>(std::string_view name)> findCommand;
  // executeCommand: runs program with args (no shell) and gives its output.
  std::function<Result<std::string>(std::string_view program, const std::vector<std::string>& args,
                                    const ExecOptions& options)>
      runCommand;
  // executeCommandWithPipe: `first args1 | second args2`, the second's output.
  std::function<Result<std::string>(std::string_view first, const std::vector<std::string>& args1,
                                    std::string_view second, const std::vector<std::string>& args2)>
      runPipeline;
  // httpRequest: one HTTP exchange.
  std::function<HttpResponse(std::string_view url, std::string_view body, std::string_view method,
                             const HeaderMap& headers, const HttpOptions& options)>
      http;
  // The throughput window's wait (one second) and the clock that times it.
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<std::chrono::steady_clock::time_point()> monotonicNow;
  // The Unix clock in milliseconds (process lifetimes); unixNow() gives its seconds.
  std::function<std::int64_t()> unixNowMs;
  // Space of one mount point, and how long one may take before it counts as failed.
  StatMountFn statMount;
  std::chrono::milliseconds statMountDeadline{std::chrono::seconds(5)};
  // Login name of a user id.
  std::function<std::string(std::uint32_t)> userName;
  // What identifies the systemctl a pass would run while no service manager runs, so that its
  // failure may be given again without running it (host/systemctl_memo.h); nullopt: run it.
  std::function<std::optional<std::string>()> settledSystemctl;
  // The network interfaces with their MTU and flags, for Netstat.
  std::function<Result<std::vector<PlatformInterface>>()> listInterfaces;
  // Kept from pass to pass; never null. Contexts made from one another share it.
  std::shared_ptr<HostMemory> memory = std::make_shared<HostMemory>();

  bool commandFound(std::string_view name) const { return findCommand(name).has_value(); }
  [[nodiscard]] Result<std::string> run(std::string_view program,
                                        const std::vector<std::string>& args,
                                        const ExecOptions& options = {}) const {
    return runCommand(program, args, options);
  }
  HttpResponse httpGet(std::string_view url, const HeaderMap& headers = {},
                       const HttpOptions& options = {}) const {
    return http(url, "", "GET", headers, options);
  }
  // Unix seconds, for the integrations' counter baselines and sample ages.
  std::int64_t unixNow() const { return unixNowMs() / 1000; }
};

// The real host: the roots from settings() as they are now, the search path and executeCommand,
// the system clocks, statvfs, the user database and the kernel's interface list; the process's
// one HostMemory. Cheap enough
// to build once per pass or command.
CollectionContext realCollectionContext();

}  // namespace corvanel
