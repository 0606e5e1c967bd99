// Varnish setup: an on/off integration whose test message is printed only when it fails.
#include "integrations/varnish/integration.h"

#include "base/console.h"
#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"
#include "integrations/varnish/varnish.h"

namespace corvanel {
namespace {

// Flattens the record into the row the dialogue writes: the time at index 0 and counter i at index
// i + 1, the same order as kVarnishStorageKeys.
FieldValues initialStorageRow() {
  const VarnishStorage s = initialVarnishStorage();
  FieldValues row{s.LastUpdateTimestamp};
  row.insert(row.end(), s.Fields.begin(), s.Fields.end());
  return row;
}

}  // namespace

bool integrateVarnish(const CollectionContext& ctx) {
  if (getVarnishStatCli(ctx).empty()) {
    printOut("varnishstat not detected on this server\n");
    return false;
  }
  SetupDialogue<VarnishConfig> d;
  d.toConfig = [](const std::vector<std::string>&) { return VarnishConfig{"true"}; };
  d.config = kVarnishConfigFile;
  d.values = varnishConfigValues;
  d.write = updateVarnishConfigFile;
  d.test = [&ctx](const VarnishConfig& config) { return testVarnishConnection(ctx, config, true); };
  d.messageOnlyOnFailure = true;
  d.storage = kVarnishStorageFile;
  d.initialStorage = initialStorageRow();
  return runSetupDialogue(d);
}

namespace {

TestOutcome varnishQuickTest(const CollectionContext& ctx, const VarnishConfig& config) {
  return testVarnishConnection(ctx, config, false);
}

constexpr IntegrationParts<VarnishConfig, Varnish> kParts{
    .read = parseVarnishConfigFile,
    .configured = enabledIsTrue<VarnishConfig>,
    .quickTest = varnishQuickTest,
    .collect = getVarnishStatistics};

}  // namespace

constexpr IntegrationRow kVarnishIntegration{.statusName = "Varnish",
                                             .menuNumber = 13,
                                             .menuLabel = "Varnish",
                                             .shortName = "varnish",
                                             .configFile = kVarnishConfigFile,
                                             .presence = Presence::SoftwareListed,
                                             .names = {"varnish"},
                                             .unit = bindUnit<kParts>(),
                                             .setup = integrateVarnish,
                                             .serverHint = kVarnishServerHint};

}  // namespace corvanel
