// The start-up step that needs the configuration file: folders, the empty configuration file,
// the log file choice and the daemon context.
#pragma once

#include "base/settings.h"

namespace corvanel {

// Core dumps off for the whole process, before it reads a secret: a core would hold the service
// password and every integration's password. Also keeps other processes of the same user from
// reading the agent's memory.
void disableCoreDumps();

// Start-up steps 5 to 12 on s: directories, the empty configuration file, reading the
// configuration, the log file choice and the daemon context. Prints the failure line and
// returns 1 when the process must end, otherwise 0.
int runStartupStep(Settings& s);

}  // namespace corvanel
