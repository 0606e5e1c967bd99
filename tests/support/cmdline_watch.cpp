/*
 * A background thread sweeps /proc over and over, reads the command line of each numeric entry and
 * keeps the distinct ones; a line new to the set is searched for the secrets. The sweeping starts
 * with construction and ends at stop(), which the destructor also calls. One mutex guards both
 * collections, so leaks() and saw() may be called while it runs.
 */
#include "support/cmdline_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace corvanel::testing {
namespace {

// Gives an empty text when the process has already gone or has no arguments, as with kernel
// threads; run() skips those.
std::string readCmdline(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/cmdline";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The kernel ends each argument with a NUL: "sh\0-c\0" becomes "sh -c ".
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace

CommandLineWatch::CommandLineWatch(std::vector<std::string> secrets)
    : secrets_(std::move(secrets)), thread_([this] { run(); }) {}

CommandLineWatch::~CommandLineWatch() { stop(); }

void CommandLineWatch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> CommandLineWatch::leaks() const {
  std::lock_guard lock(mu_);
  return leaks_;
}

bool CommandLineWatch::saw(const std::string& needle) const {
  std::lock_guard lock(mu_);
  return std::any_of(seen_.begin(), seen_.end(), [&](const std::string& line) {
    return line.find(needle) != std::string::npos;
  });
}

void CommandLineWatch::run() {
  // No pause between sweeps: the children of a pass live for milliseconds.
  while (!stop_) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::string line = readCmdline(e->d_name);
      if (line.empty()) continue;
      std::lock_guard lock(mu_);
      if (!seen_.insert(line).second) continue;
      for (const std::string& secret : secrets_) {
        if (line.find(secret) != std::string::npos) leaks_.push_back(line);
      }
    }
    ::closedir(dir);
  }
}

}  // namespace corvanel::testing
