// `check [NAME...]`: what each integration collects here, without posting anything. Each named
// integration (default: each one set up) runs its quick test and collector twice, a couple of
// seconds apart so that rates have an interval (three times when it had no baseline yet), on a
// private copy of the local storage: the running agent's baselines never move. Without names it
// then lists the integrations found on this host but not set up, each with what to add on the
// server side and its menu choice.
#pragma once

#include <string>
#include <vector>

namespace corvanel {

struct checkT {
  bool Json = false;
  std::vector<std::string> Names;
};

// Status 0 when every integration checked passed both quick tests with no failure entry and a
// second record that is not marked skipped; 1 otherwise, also for a name no integration has.
int checkCmd(const checkT& o);

}  // namespace corvanel
