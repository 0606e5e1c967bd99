// Space of mounted file systems (statvfs), asked on a helper thread with a deadline per mount
// point: a dead network mount blocks statvfs for minutes, and must cost one mount's entry, not
// the whole collection pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvanel {

struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // available to unprivileged users
  std::uint64_t used = 0;
  double usedPercent = 0;  // used / (used + free) * 100
};

// How one mount point's space is asked (the real one is statvfsSpace; tests give their own).
using StatMountFn = std::function<Result<DiskSpace>(const std::string& mountPoint)>;

// statvfs(2). Failure: the system's text ("no such file or directory").
[[nodiscard]] Result<DiskSpace> statvfsSpace(const std::string& mountPoint);

// statMount for each mount point in order, on a helper thread, waiting at most `deadline` for
// each. A call still running at its deadline gives "timed out" and is left behind; while it has
// not returned, later calls for the same mount point give "timed out" at once instead of
// stranding another thread.
std::vector<Result<DiskSpace>> statMountsWithDeadline(const std::vector<std::string>& mountPoints,
                                                      const StatMountFn& statMount,
                                                      std::chrono::milliseconds deadline);

}  // namespace corvanel
