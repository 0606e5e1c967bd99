// Replacing a whole file so that readers and crashes see either the old or the new content.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanel {

// Writes content to a temporary file in path's directory (created 0600, then given mode), syncs
// it, renames it over path and syncs the directory. Any failure leaves the old file as it was,
// removes the temporary file and returns "<op> <path>: <reason>".
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view content,
                                     mode_t mode);

}  // namespace corvanel
