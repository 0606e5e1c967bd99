#include "base/users.h"

#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace corvanel {

std::string userNameOf(std::uint32_t uid) {
  static std::mutex mu;
  static std::unordered_map<std::uint32_t, std::string> cache;
  static std::chrono::steady_clock::time_point filled{};
  {
    const std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // Accounts are renamed or added rarely; ten minutes of staleness is the price of not asking
    // the password database for every process of every pass.
    if (now - filled > std::chrono::minutes(10)) {
      cache.clear();
      filled = now;
    }
    if (const auto it = cache.find(uid); it != cache.end()) return it->second;
  }
  // Asked without the lock: a directory service that never answers holds up only this caller
  // (a pass the watchdog leaves behind), not every later look-up of a cached name.
  std::string name;
  std::vector<char> buf(4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (std::size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && found != nullptr && found->pw_name != nullptr) name = found->pw_name;
    break;
  }
  const std::lock_guard lock(mu);
  cache.emplace(uid, name);
  return name;
}

}  // namespace corvanel
