// CouchDB setup: the address is kept without query and without a trailing "/", as the two
// request paths are appended to it.
#include "integrations/couchdb/integration.h"

#include "integrations/couchdb/couchdb.h"
#include "integrations/integration_setup.h"
#include "integrations/server_hints.h"

namespace corvanel {

// Only describes the dialogue; prompting, testing and writing all happen inside runSetupDialogue,
// whose result is returned as is.
bool integrateCouchdb(const CollectionContext& ctx) {
  SetupDialogue<CouchdbConfig> d;
  d.prompts = {"enter couchdb host and port (e.g. http://127.0.0.1:15672): ",
               "enter couchdb user: ", "enter couchdb password: "};
  // Answers are taken by position, in the order of the prompts above: 0 is the address, 1 the
  // user, 2 the password. Change both lists together.
  d.toConfig = [](const std::vector<std::string>& answers) {
    return CouchdbConfig{couchdbBaseUri(answers.at(0)), answers.at(1), answers.at(2)};
  };
  d.config = kCouchdbConfigFile;
  d.values = couchdbConfigValues;
  d.write = updateCouchdbConfigFile;
  d.checking = uriPageCheck<CouchdbConfig>;
  d.hiddenKey = "password";
  // Capturing ctx by reference is fine because d lives only for this call. The true asks for the
  // full test.
  d.test = [&ctx](const CouchdbConfig& config) { return testCouchdbConnection(ctx, config, true); };
  d.storage = kCouchdbStorageFile;
  d.initialStorage = {"0", ""};
  return runSetupDialogue(d);
}

namespace {

// Fixes the last argument to false, giving the two-parameter form the parts table takes.
TestOutcome couchdbQuickTest(const CollectionContext& ctx, const CouchdbConfig& config) {
  return testCouchdbConnection(ctx, config, false);
}

// Any error sends no stats at all, with skip true.
Couchdb collectCouchdb(const CollectionContext& ctx, const CouchdbConfig& config) {
  // The error is looked at before the record, so a partly filled record never leaves this
  // function.
  auto [record, error] = parseCouchdbStats(ctx, config);
  if (error) return Couchdb{.Stats = std::nullopt, .Skip = true};
  return record;
}

// Has to stay constexpr, as bindUnit takes it as a template argument below.
constexpr IntegrationParts<CouchdbConfig, Couchdb> kParts{.read = parseCouchdbConfigFile,
                                                          .configured = uriSet<CouchdbConfig>,
                                                          .quickTest = couchdbQuickTest,
                                                          .collect = collectCouchdb};

}  // namespace

// A constexpr object at namespace scope is normally private to its source file. The extern
// declaration in the included header is what makes this row linkable from elsewhere.
constexpr IntegrationRow kCouchdbIntegration{.statusName = "CouchDB",
                                             .menuNumber = 16,
                                             .menuLabel = "CouchDB",
                                             .shortName = "couchdb",
                                             .configFile = kCouchdbConfigFile,
                                             .presence = Presence::SoftwareListed,
                                             .names = {"couchdb"},
                                             .unit = bindUnit<kParts>(),
                                             .setup = integrateCouchdb,
                                             .serverHint = kCouchdbServerHint};

}  // namespace corvanel
