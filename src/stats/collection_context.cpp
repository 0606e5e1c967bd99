/*
 * Fills a collection context with the real host's functions and clocks. The file roots are taken
 * once, at the call; commands, clocks and look-ups run only when the stored callables are invoked.
 */
#include "stats/collection_context.h"

#include <thread>

#include "base/exec.h"
#include "base/users.h"

namespace corvanel {

CollectionContext realCollectionContext() {
  // Never destroyed: a late collector may still use it when the process ends.
  static const std::shared_ptr<HostMemory>* const memory =
      new std::shared_ptr<HostMemory>(std::make_shared<HostMemory>());
  CollectionContext c;
  c.paths = hostPathsFromSettings();
  c.findCommand = lookPath;
  c.runCommand = [](std::string_view program, const std::vector<std::string>& args,
                    const ExecOptions& options) { return executeCommand(program, args, options); };
  c.runPipeline = [](std::string_view first, const std::vector<std::string>& args1,
                     std::string_view second, const std::vector<std::string>& args2) {
    return executeCommandWithPipe(first, args1, second, args2);
  };
  c.http = httpRequest;
  c.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Steady, so a measured interval stays right when the system clock is set.
  c.monotonicNow = [] { return std::chrono::steady_clock::now(); };
  c.unixNowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.statMount = statvfsSpace;
  c.userName = userNameOf;
  // The search path is looked up again at each call, not fixed when the context is built.
  c.settledSystemctl = [] { return settledSystemctl("/run", lookPath("systemctl")); };
  c.listInterfaces = listPlatformInterfaces;
  // Replaces the fresh HostMemory from the member's initializer, so what one pass learns reaches
  // the next.
  c.memory = *memory;
  return c;
}

}  // namespace corvanel
