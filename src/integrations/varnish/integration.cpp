// Varnish setup: an on/off integration whose test message is printed only when it fails.
#include "integrations/varnish/integration.h"

#include "base/console.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"
#include "integrations/varnish/varnish.h"

namespace corvanel {
namespace {

FieldValues initialStorageRow() {
  const VarnishStorage s = initialVarnishStorage();
  FieldValues row{s.LastUpdateTimestamp};
  row.insert(row.end(), s.Fields.begin(), s.Fields.end());
  return row;
}

}  // namespace

bool integrateVarnish(const CollectionContext&) {
  if (getVarnishStatCli().empty()) {
    printOut("varnishstat not detected on this server\n");
    return false;
  }
  SetupDialogue d;
  d.toConfig = [](const std::vector<std::string>&) { return FieldValues{"true"}; };
  d.config = {varnishIntegrationConfigFile, kEnabledKeys};
  d.test = [](const FieldValues& config) { return testVarnishConnection(config.at(0), true); };
  d.messageOnlyOnFailure = true;
  d.storage = kVarnishStorageFile;
  d.initialStorage = initialStorageRow();
  return runSetupDialogue(d);
}

namespace {
TestOutcome varnishQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testVarnishConnection(configValue(config, "Enabled"), false);
}
void collectVarnish(const CollectionContext& ctx, const IntegrationConfig&, Data& data) {
  data.Varnish = getVarnishStatistics(ctx);
}
}  // namespace

constexpr IntegrationRow kVarnishIntegration{.statusName = "Varnish",
                                             .menuNumber = 13,
                                             .menuLabel = "Varnish",
                                             .shortName = "varnish",
                                             .configFile = varnishIntegrationConfigFile,
                                             .presence = Presence::SoftwareListed,
                                             .names = {"varnish"},
                                             .configured = Configured::EnabledIsTrue,
                                             .quickTest = varnishQuickTest,
                                             .collect = collectVarnish,
                                             .setup = integrateVarnish,
                                             .serverHint = kVarnishServerHint};

}  // namespace corvanel
