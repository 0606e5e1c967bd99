// The CouchDB integration: its config and storage files, the connection test and the collector,
// which asks `<uri>/_membership` for the cluster's nodes, reads `<uri>/_node/<node>/_stats` for
// each, and sends per node the per-second changes against the tree kept in the storage file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "integrations/couchdb/record.h"
#include "integrations/couchdb/stats_tree.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdCouchdb = 1105;

inline constexpr std::string_view couchdbIntegrationConfigFile = "couchdb_integration.conf";
inline constexpr std::string_view couchdbIntegrationStorageFile = "couchdb_integration";

inline constexpr std::string_view kCouchdbConfigKeys[] = {"uri", "username", "password"};
inline constexpr std::string_view kCouchdbStorageKeys[] = {"last_update_timestamp", "stats"};
inline constexpr IntegrationFile kCouchdbConfigFile{couchdbIntegrationConfigFile,
                                                    kCouchdbConfigKeys};
// The stored tree is one line; it may be as long as the bodies it came from.
inline constexpr IntegrationFile kCouchdbStorageFile{couchdbIntegrationStorageFile,
                                                     kCouchdbStorageKeys, kMaxResponseBody};

// The config file's fields.
struct CouchdbConfig {
  std::string Uri, Username, Password;
};
struct CouchdbStorage {
  std::string LastUpdateTimestamp, Stats;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<CouchdbConfig> parseCouchdbConfigFile();
[[nodiscard]] Status updateCouchdbConfigFile(const CouchdbConfig& config);
FieldValues couchdbConfigValues(const CouchdbConfig& config);
// Recreates an absent file with "0" and an empty tree and then fails with "missing".
[[nodiscard]] Result<CouchdbStorage> parseCouchdbStorageFile();
[[nodiscard]] Status updateCouchdbStorageFile(const CouchdbStorage& storage);

// The address setup stores for an answer: cut before its first "?", then one trailing "/" gone.
std::string couchdbBaseUri(std::string_view answer);

// The requests go through ctx.http, with basic authentication when the config's user and
// password are both given.

// GET <uri>/_membership (the status is not examined): the names in "all_nodes", or "error
// fetching CouchDB nodes: <cause>".
[[nodiscard]] Result<std::vector<std::string>> couchdbFetchNodes(const CollectionContext& ctx,
                                                                 const CouchdbConfig& config);

// GET <uri>/_node/<node>/_stats, the node name escaped as one path segment: the parsed body
// (which must be an object), or "error fetching stats from CouchDB node <node>: <cause>" /
// "error parsing stats from CouchDB node <node>: <cause>".
[[nodiscard]] Result<nlohmann::ordered_json> couchdbFetchStats(const CollectionContext& ctx,
                                                               const std::string& node,
                                                               const CouchdbConfig& config);

// (true, "connection established") once the node list is fetched, and with full also not
// empty; (false, "unable to fetch couchdb nodes: <cause>") or (false, "unable to find any
// nodes").
TestOutcome testCouchdbConnection(const CollectionContext& ctx, const CouchdbConfig& config,
                                  bool full);

// One pass, with the time from ctx.unixNow(). An error (store unreadable, node list not
// available) comes with a record holding no stats and skip true; problems are reported here.
[[nodiscard]] std::pair<Couchdb, std::optional<Error>> parseCouchdbStats(
    const CollectionContext& ctx, const CouchdbConfig& config);

}  // namespace corvanel
