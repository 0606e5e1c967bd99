// Local storage (one-value files under settings().localStoragePath) and the pid file
// (settings().pidFile).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanel {

// Creates localStoragePath with its missing parents (mode 0755) when it does not exist. Every
// writer of a file in it calls this first: a fresh installation has none, and `start` removes it.
Status ensureLocalStorageDirectory();

Status setItemInLocalStorage(std::string_view key, std::string_view value);
Status incrementItemInLocalStorage(std::string_view key);
// Reads an item's whole content (no failure text printed); for tests and later readers.
Result<std::string> getItemFromLocalStorage(std::string_view key);

// The runtime directory (settings().runtimePath, tmpfs in an installation) holds what the running
// agent rewrites every minute and rebuilds on every start: the status file and the post counters
// "sent_sequences" and "failed_sequences". Created like the local storage when missing.
Status ensureRuntimeDirectory();
// incrementItemInLocalStorage's rules, for an item of the runtime directory.
Status incrementRuntimeItem(std::string_view key);
Result<std::string> getRuntimeItem(std::string_view key);
// Removes the runtime directory with everything in it (`start`, beside removeLocalStorage).
Status removeRuntimeState();
// The one item that outlives `start`: the Unix time of the last self-update attempt, so the
// once-a-day limit holds across processes and restarts.
inline constexpr std::string_view kLastUpdateAttemptItem = "last_update_attempt";

// Removes the local-storage directory with everything in it (what `start` does before each agent
// run), except kLastUpdateAttemptItem: when that exists, the directory stays with only it.
Status removeLocalStorage();

// The pid file's first line when it is all Unicode number runes, else "". A file that cannot be
// opened prints its failure text and records a SendDataLog of type 1990.
std::string getPid();
// Rewrites the pid file in place (the daemon's lock lives on its inode).
Status setPid(pid_t pid);
// True when the pid file names a process whose state is R, S or I.
bool isRunning();

}  // namespace corvanel
