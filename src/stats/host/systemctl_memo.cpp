/*
 * Builds a key for the systemctl program on a host without a running service manager, and keeps
 * the last failure noted under such a key. Callers pass in the current time, and one mutex guards
 * the single entry.
 */
#include "stats/host/systemctl_memo.h"

#include <sys/stat.h>
#include <unistd.h>

namespace corvanel {

std::optional<std::string> settledSystemctl(const std::string& runRoot,
                                            const std::optional<std::string>& program) {
  // The test systemctl itself makes: the directory exists (a trailing "/" requires one).
  if (::access((runRoot + "/systemd/system/").c_str(), F_OK) == 0) return std::nullopt;
  if (!program) return std::nullopt;
  struct stat st {};
  if (::stat(program->c_str(), &st) != 0) return std::nullopt;
  // Replacing the file or rewriting it in place changes at least one of these figures, so an old
  // failure no longer matches.
  return *program + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

std::optional<std::string> SystemctlFailureMemo::recall(const std::string& key,
                                                        Clock::time_point now) const {
  const std::lock_guard lock(mu_);
  // An entry exactly kLifetime old has already expired.
  if (!entry_ || entry_->key != key || now - entry_->at >= kLifetime) {
    return std::nullopt;
  }
  return entry_->text;
}

void SystemctlFailureMemo::note(const std::string& key, const std::string& text,
                                Clock::time_point now) {
  const std::lock_guard lock(mu_);
  entry_ = Entry{key, text, now};
}

void SystemctlFailureMemo::forget() {
  const std::lock_guard lock(mu_);
  entry_.reset();
}

}  // namespace corvanel
