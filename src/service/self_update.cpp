#include "service/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/console.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/numbers.h"
#include "base/settings.h"

namespace corvanel {
namespace {

// The failure text is one line written by the guard; anything longer is not its.
constexpr std::size_t kMaxFailureText = 4096;

std::optional<std::string> readSmall(const std::string& path) {
  UniqueFd fd(openRetry(path, O_RDONLY | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (readUpTo(fd.get(), text, kMaxFailureText) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string noSelfUpdatePath() { return settings().configFilePath + "no-self-update"; }

std::string selfUpdateDir() {
  // Beside the local storage, which every start removes.
  std::filesystem::path storage(settings().localStoragePath);
  if (!storage.has_filename()) storage = storage.parent_path();
  return (storage.parent_path() / "self-update").string() + "/";
}

bool selfUpdateTurnedOff() { return exists(noSelfUpdatePath()); }

UpdateRow guardedRow(const UpdateRow& row, UpdateRunner runner, const std::string& guard) {
  if (runner != UpdateRunner::kSystemdRun || row.steps.empty() ||
      row.steps.front().program != "apt")
    return row;
  if (::access(guard.c_str(), X_OK) != 0) return row;
  UpdateStep step{guard, {}};
  // The wait for the new version's post, when the service's environment sets it.
  if (const auto seconds = processEnvironment()(kUpgradeProofVariable)) {
    if (const auto n = parseI64(*seconds); n && *n > 0) {
      step.args = {"--proof-seconds", std::to_string(*n)};
    }
  }
  return UpdateRow{{step}};
}

void afterAcceptedPost() {
  const std::string dir = selfUpdateDir();
  if (exists(dir + "pending")) {
    if (auto st =
            writeFileAtomic(dir + "proven", std::string(settings().agentVersion) + "\n", 0644);
        !st) {
      fmtPrintlnWithTime("could not record the upgrade's proof: " + st.error().message);
    }
  }
  static std::atomic<bool> reported{false};
  if (reported.load()) return;
  if (const auto failure = lastUpgradeFailure()) {
    if (!reported.exchange(true)) fmtPrintlnWithTime(failure->text);
  }
}

std::optional<UpgradeFailure> lastUpgradeFailure() {
  const std::string path = selfUpdateDir() + "failed";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = readSmall(path);
  if (!text || text->empty()) return std::nullopt;
  return UpgradeFailure{*text, static_cast<std::int64_t>(st.st_mtime)};
}

}  // namespace corvanel
