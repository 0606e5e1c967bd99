// Whether an integration's software is on this host (its row's Presence rule, as the collection
// pass decides "exists"), and which integrations are found here but not set up, for `status`
// and `check` to say what could be monitored and what to add on the server side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integrations/integration_row.h"
#include "stats/types.h"

namespace corvanel {

// What shows that row's software is here: the name that matched (a command on the search path,
// a name in softwares, the pass's installed-software list), "" for a row present always or by
// its probe; nullopt when it is not here. Commands are looked up and probes run through ctx.
std::optional<std::string_view> presenceFound(const CollectionContext& ctx,
                                              const IntegrationRow& row,
                                              const List<std::string>& softwares);

// The installed-software list as a pass makes it (nullopt without `ps`), for commands that run
// outside a pass.
List<std::string> softwaresRunningNow(const CollectionContext& ctx);

struct NotSetUp {
  const IntegrationRow* row = nullptr;
  // What shows it is here: "nginx is running", "redis-cli is installed"; "" when always there.
  std::string found;
};

// The rows the menus show, in menu order, whose software is here and whose config file is
// missing or does not set them up (their Configured rule). A config file that exists but
// cannot be read counts as set up: `status` and `check` report it on their own.
std::vector<NotSetUp> integrationsNotSetUp(const CollectionContext& ctx,
                                           const List<std::string>& softwares);

}  // namespace corvanel
