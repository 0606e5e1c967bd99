// The MongoDB user's privileges against what the collector runs: serverStatus needs that action on
// the cluster, as the clusterMonitor role gives it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "integrations/mongo/mongo.h"
#include "integrations/privilege_check.h"
#include "stats/collection_context.h"

namespace corvanel {

// From connectionStatus's JSON with showPrivileges: whether a privilege on the cluster allows
// serverStatus, and the statement that grants clusterMonitor to the signed-in user (its name and
// database as JavaScript string literals). Fails when the text is not such an answer.
[[nodiscard]] Result<PrivilegeCheck> mongoPrivilegesFromStatus(std::string_view json);

// The statement that grants clusterMonitor to user of database db.
std::string mongoClusterMonitorGrant(const std::string& db, const std::string& user);

// One shell run through ctx (the connection test's deadline). Without a user there is nothing to
// check: the connection test already ran serverStatus unauthenticated.
PrivilegeCheck checkMongoPrivileges(const CollectionContext& ctx, const MongoConfig& config);

}  // namespace corvanel
