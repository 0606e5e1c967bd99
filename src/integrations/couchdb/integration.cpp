// CouchDB setup: the address is kept without query and without a trailing "/", as the two
// request paths are appended to it.
#include "integrations/couchdb/integration.h"

#include "integrations/couchdb/couchdb.h"
#include "integrations/integration_setup.h"
#include "integrations/payload.h"
#include "integrations/server_hints.h"

namespace corvanel {

bool integrateCouchdb(const CollectionContext&) {
  SetupDialogue d;
  d.prompts = {"enter couchdb host and port (e.g. http://127.0.0.1:15672): ",
               "enter couchdb user: ", "enter couchdb password: "};
  d.toConfig = [](const std::vector<std::string>& answers) {
    return FieldValues{couchdbBaseUri(answers.at(0)), answers.at(1), answers.at(2)};
  };
  d.config = kCouchdbConfigFile;
  d.checking = statusPageCheck;
  d.hiddenKey = "password";
  d.test = [](const FieldValues& config) {
    return testCouchdbConnection(config.at(0), config.at(1), config.at(2), true);
  };
  d.storage = kCouchdbStorageFile;
  d.initialStorage = {"0", ""};
  return runSetupDialogue(d);
}

namespace {
TestOutcome couchdbQuickTest(const CollectionContext&, const IntegrationConfig& config) {
  return testCouchdbConnection(configValue(config, "Uri"), configValue(config, "Username"),
                               configValue(config, "Password"), false);
}
void collectCouchdb(const CollectionContext& ctx, const IntegrationConfig& config, Data& data) {
  auto [record, error] =
      parseCouchdbStats(ctx, configValue(config, "Uri"), configValue(config, "Username"),
                        configValue(config, "Password"));
  if (error) record = Couchdb{.Stats = std::nullopt, .Skip = true};
  data.Couchdb = std::move(record);
}
}  // namespace

constexpr IntegrationRow kCouchdbIntegration{.statusName = "CouchDB",
                                             .menuNumber = 16,
                                             .menuLabel = "CouchDB",
                                             .shortName = "couchdb",
                                             .configFile = couchdbIntegrationConfigFile,
                                             .presence = Presence::SoftwareListed,
                                             .names = {"couchdb"},
                                             .configured = Configured::UriNotEmpty,
                                             .quickTest = couchdbQuickTest,
                                             .collect = collectCouchdb,
                                             .setup = integrateCouchdb,
                                             .serverHint = kCouchdbServerHint};

}  // namespace corvanel
