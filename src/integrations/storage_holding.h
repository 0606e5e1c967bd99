// Storage files held in memory by the running daemon. Each pass replaces an integration's
// baseline, and each replacement costs a page written to disk and two syncs however small the
// file is; so the daemon keeps the newest content in memory and replaces the file (atomically
// and synced, as ever) only once the last replacement is kStorageWriteInterval old, and when it
// ends. A crash in between leaves an older baseline with its own time, which still gives exact
// average rates. A file another process replaced or removed (a setup, `test`) is read from disk
// again, and never overwritten by what was held for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/kv_file.h"

namespace corvanel {

inline constexpr std::chrono::minutes kStorageWriteInterval{20};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Turns holding on for this process with interval and clock (empty: the steady clock); a zero
// interval turns it off and forgets everything held.
void holdStorageWrites(std::chrono::steady_clock::duration interval, SteadyNow now = {});

// The storage writer's path: with holding off, or when the file at path is not the one this
// process last wrote, or its last replacement is interval old, the file is replaced now with
// lines (mode, maxLine as writeKeyValueFileAtomic, after creating the local-storage directory);
// otherwise the lines are only held. The caller has checked that the lines can be written.
[[nodiscard]] Status storeStorageLines(const std::string& path, KeyValues lines, mode_t mode,
                                       std::size_t maxLine);

// What is held for path, while the file there is still the one this process last wrote;
// nullopt otherwise (then the file is to be read).
std::optional<KeyValues> heldStorageLines(const std::string& path);

// Replaces every file whose newest content is only held (the daemon's end). Files replaced or
// removed by others meanwhile are left as they are. The first failure is returned; the other
// files are written all the same.
[[nodiscard]] Status flushHeldStorage();

}  // namespace corvanel
