// When the unit list cannot change, its failure need not be asked for again every pass.
//
// systemctl refuses to work on a host whose init is not the service manager (containers, other
// init systems): it looks for <run>/systemd/system, fails with an exit status, and costs more
// than the rest of a quiet pass doing so. On such a host a failure is remembered and given
// again without starting the program, for as long as the manager is absent, the same program
// file is the one on the search path, and for at most an hour (so a replacement systemctl that
// works without the manager and failed once is asked again). Successes are never remembered,
// and neither are failures that may be passing (a deadline, a program that could not start).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace corvanel {

// What identifies the systemctl that would run while no service manager runs under runRoot
// (no "<runRoot>/systemd/system/"): the program's path, device, inode, size and change time.
// nullopt while the manager runs, or when program is nullopt or cannot be examined.
std::optional<std::string> settledSystemctl(const std::string& runRoot,
                                            const std::optional<std::string>& program);

// One remembered failure; safe to use from several threads.
class SystemctlFailureMemo {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours kLifetime{1};

  // The failure text remembered under key, if it is younger than kLifetime at now.
  std::optional<std::string> recall(const std::string& key, Clock::time_point now) const;
  // Remembers text under key from now on, in place of what was remembered before.
  void note(const std::string& key, const std::string& text, Clock::time_point now);
  void forget();

 private:
  struct Entry {
    std::string key;
    std::string text;
    Clock::time_point at;
  };
  mutable std::mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace corvanel
