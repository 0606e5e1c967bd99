// Helpers shared by the test binaries: temporary directories, file access and a guard that
// restores the process-wide settings after a test changed them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/settings.h"

namespace corvanel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // path() + "/" + name as text.
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, std::string_view content);
unsigned fileMode(const std::filesystem::path& p);  // permission bits, e.g. 0600

// Points settings() at a temporary home (config, integrations, local storage, pid and log file
// all inside it) and restores the previous settings on destruction.
class ScopedSettings {
 public:
  ScopedSettings();
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  const TempDir& home() const { return home_; }
  Settings& s() { return settings(); }

 private:
  Settings saved_;
  TempDir home_;
};

}  // namespace corvanel::testing
