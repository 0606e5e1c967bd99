// What keeps the self-update from stranding a server: an operator's local switch that turns it
// off, a guarded upgrade on Debian systems under systemd (the installed package is kept, the new
// version must prove itself by a post, or the kept one is put back), and the record of a failed
// upgrade that the agent logs and `status` shows.
//
// Files: "no-self-update" in the configuration directory (the switch; the configuration file's
// rewrite never touches it), and beside the local storage, in "self-update/": previous.deb (the
// kept package), pending (an upgrade waits for its proof), proven (the version that posted) and
// failed (why the last upgrade was undone). packaging/guarded-upgrade writes all but proven.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/delete_device.h"

namespace corvanel {

// Installed by the package; run in a transient unit of its own.
inline constexpr char kGuardedUpgradeProgram[] = "/usr/lib/corvanel/guarded-upgrade";
// How long the new version has to post (seconds; the guard's default is 300).
inline constexpr char kUpgradeProofVariable[] = "CORVANEL_UPGRADE_PROOF_SECONDS";

std::string noSelfUpdatePath();
std::string selfUpdateDir();

// The operator created the switch file: the agent never runs a package manager itself.
bool selfUpdateTurnedOff();

// The row to run for row: the apt row becomes the guarded upgrade where the guard is installed
// and steps run through systemd-run; every other row (and apt elsewhere) stays as it is.
UpdateRow guardedRow(const UpdateRow& row, UpdateRunner runner,
                     const std::string& guard = kGuardedUpgradeProgram);

// After a post the service accepted: while an upgrade waits for its proof, records this
// version as proven; and, once per process, logs a recorded failed upgrade.
void afterAcceptedPost();

// The recorded failed upgrade ("2027-01-02 19:30:00: ..."), if any, and when it was recorded.
struct UpgradeFailure {
  std::string text;
  std::int64_t at = 0;
};
std::optional<UpgradeFailure> lastUpgradeFailure();

}  // namespace corvanel
