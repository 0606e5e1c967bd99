/*
 * Matches integration rows against this host and keeps those that still lack a setup.
 * integrationsNotSetUp walks the menu rows, asks presenceFound for evidence, and reads a row's
 * config only once its software is found. The software list comes from the caller;
 * softwaresRunningNow can build it from the process list.
 */
#include "integrations/presence.h"

#include <algorithm>

#include "integrations/registry.h"
#include "stats/host_collectors.h"

namespace corvanel {

std::optional<std::string_view> presenceFound(const CollectionContext& ctx,
                                              const IntegrationRow& row,
                                              const List<std::string>& softwares) {
  switch (row.presence) {
    case Presence::Always:
      return "";
    case Presence::CommandFound:
      for (std::string_view name : row.names) {
        // An empty name is skipped, since returning "" would mean present without a matched name.
        if (!name.empty() && ctx.commandFound(name)) return name;
      }
      return std::nullopt;
    case Presence::SoftwareListed:
      // Without a list nothing can match, so the row counts as not here.
      if (!softwares) return std::nullopt;
      for (std::string_view name : row.names) {
        if (!name.empty() && std::ranges::find(*softwares, name) != softwares->end()) return name;
      }
      return std::nullopt;
    case Presence::Probe:
      if (row.probe != nullptr && row.probe(ctx)) return "";
      return std::nullopt;
  }
  return std::nullopt;
}

List<std::string> softwaresRunningNow(const CollectionContext& ctx) {
  if (!ctx.commandFound("ps")) return std::nullopt;
  return detectCommonSoftwares(ctx, readProcesses(ctx));
}

std::vector<NotSetUp> integrationsNotSetUp(const CollectionContext& ctx,
                                           const List<std::string>& softwares) {
  std::vector<NotSetUp> out;
  for (const IntegrationRow* row : menuRows()) {
    const auto found = presenceFound(ctx, *row, softwares);
    if (!found) continue;
    const auto config = readRowConfig(*row);
    const bool setUp =
        config ? integrationConfigured(*row, *config) : config.error().kind != ErrorKind::Missing;
    if (setUp) continue;
    std::string why;
    // Only the two name-matching rules give a non-empty name, so one that is not CommandFound came
    // from the software list.
    if (!found->empty()) {
      why = std::string(*found) +
            (row->presence == Presence::CommandFound ? " is installed" : " is running");
    }
    out.push_back({row, std::move(why)});
  }
  return out;
}

}  // namespace corvanel
