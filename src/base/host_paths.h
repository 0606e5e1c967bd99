// Where the host readers look: the roots of the process file system, of sysfs and of /etc.
// Every reader takes a HostPaths so tests can point it at a captured fixture tree; the files
// are read whole with plain system calls (no library) and handed to the pure parsers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanel {

struct HostPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";

  // proc + "/" + rel and etc + "/" + rel.
  std::string procFile(std::string_view rel) const;
  std::string etcFile(std::string_view rel) const;
};

// The real host's roots, the process file system taken from settings().procRoot.
HostPaths hostPathsFromSettings();

// Largest file a host reader accepts; more is a read failure, never an unbounded buffer.
inline constexpr std::size_t kMaxHostFileSize = std::size_t{4} << 20;

// The whole content of a file. Failures: "open PATH: reason", "read PATH: reason",
// "read PATH: file too large".
[[nodiscard]] Result<std::string> readHostFile(const std::string& path);

// A per-process file (stat, status, cmdline) relative to an open /proc (openat), into out,
// which is cleared first and keeps its capacity for the next call. Returns 0 or the errno of
// the failing open or read (EFBIG over kMaxHostFileSize). Only for files the kernel produces
// whole on every read: a short read is taken as the end.
int readFileAt(int dirFd, const char* rel, std::string& out);

}  // namespace corvanel
