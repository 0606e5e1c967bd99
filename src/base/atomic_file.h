// Whole-file replacement that a crash, a kill or a full disk can never leave half done: readers
// and the next start see either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanel {

// Replaces the file at path with content and permissions mode. The content goes to a temporary
// file ".<name>.tmp-XXXXXX" in the same directory (created 0600, so a secret is never readable
// by others), which is synced and renamed over path; the directory is synced after. Any failure
// leaves the old file as it was, removes the temporary file and returns "<op> <path>: <reason>".
// A temporary file left by a writer that was killed midway is removed by the next write of the
// same path.
// kReplaceOnly skips both syncs: readers still see the old or the new file whole, but a power
// loss may leave it empty. For files rewritten every minute whose loss costs nothing (the
// agent's status file, the local storage items); each sync costs a disk flush.
enum class Durability { kSynced, kReplaceOnly };
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                                     Durability durability = Durability::kSynced);

}  // namespace corvanel
