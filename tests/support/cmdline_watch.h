// Watches the command line of every process on the machine, over and over, while a test runs
// the agent: proof that a configured secret never reached a child's argument vector (where any
// local user reads it in /proc/<pid>/cmdline or `ps`).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvanel::testing {

class CommandLineWatch {
 public:
  // Starts watching at once; secrets must not be empty texts.
  explicit CommandLineWatch(std::vector<std::string> secrets);
  ~CommandLineWatch();
  CommandLineWatch(const CommandLineWatch&) = delete;
  CommandLineWatch& operator=(const CommandLineWatch&) = delete;

  void stop();
  // The command lines (arguments joined by blanks) that held a secret.
  std::vector<std::string> leaks() const;
  // Whether some command line seen held needle: shows the watch did see the child it is about
  // (a watch that saw nothing proves nothing).
  bool saw(const std::string& needle) const;

 private:
  void run();

  std::vector<std::string> secrets_;
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  std::vector<std::string> leaks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvanel::testing
