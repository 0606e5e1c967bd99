#include "support/test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvanel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/corvanel-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  return (path_ / std::string(name)).string();
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

unsigned fileMode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ScopedSettings::ScopedSettings() : saved_(settings()) {
  Settings& s = settings();
  const std::string h = home_.path().string();
  s.configFilePath = h + "/";
  s.configFile = "corvanel.conf";
  s.integrationsPath = h + "/";
  s.localStoragePath = h + "/localstorage/";
  s.pidFile = h + "/corvanel.pid";
  s.logPath = h + "/log/";
  s.logFile = h + "/corvanel.log";
  s.configFileStore = s.configFilePath + s.configFile;
}

ScopedSettings::~ScopedSettings() { settings() = saved_; }

}  // namespace corvanel::testing
