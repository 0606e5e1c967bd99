// The main configuration file: the server's identity at the service (uid, password), its node
// URL and the daemon's log file, as four key=value lines at settings().configFileStore.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace corvanel {

struct Config {
  std::string Uid;       // file key uid
  std::string Password;  // file key password
  std::string NodeUrl;   // file key node_url; ends in "/" when non-empty
  std::string LogFile;   // file key log_file; empty means the default
  bool operator==(const Config&) const = default;
};

// `Read`: fills c from the file; fails only when the file cannot be opened.
Status readConfig(Config& c);
// `Write`: replaces the file atomically with the four lines of c (mode 0600). Refuses values
// the reader could not give back unchanged; the old file stays on any failure.
Status writeConfig(const Config& c);
// A new record read from the file; an empty record and the failure when it cannot be read.
Result<Config> parseConfigFile();
// writeConfig; on failure prints the failure text as one line on standard output.
Status updateConfigFile(const Config& c);
// Reads, lets change() edit and writes back, holding the file lock of the configuration
// directory throughout so another process's write in between is not lost. Fails when the file
// cannot be read or written; change() runs under the lock and must not call these routines.
Status modifyConfigFile(const std::function<void(Config&)>& change);

}  // namespace corvanel
