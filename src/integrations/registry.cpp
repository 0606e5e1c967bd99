#include "integrations/registry.h"

#include <algorithm>

#include "integrations/apache/integration.h"
#include "integrations/couchdb/integration.h"
#include "integrations/disk_health/integration.h"
#include "integrations/docker/integration.h"
#include "integrations/fpm/integration.h"
#include "integrations/haproxy/integration.h"
#include "integrations/iis/iis.h"
#include "integrations/netstat/integration.h"
#include "integrations/nginx/integration.h"

namespace corvanel {
namespace {

// Rows for integrations this build does not carry yet: they keep their place in the menus and
// in the status list (exists and configured are still reported).
constexpr IntegrationRow kMysql{.statusName = "Mysql",
                                .menuNumber = 1,
                                .menuLabel = "Mysql",
                                .shortName = "mysql",
                                .configFile = "mysql_integration.conf",
                                .presence = Presence::SoftwareListed,
                                .names = {"mysql", "mysqld", "mariadb"}};
constexpr IntegrationRow kSupervisor{.statusName = "Supervisor",
                                     .menuNumber = 4,
                                     .menuLabel = "Supervisor",
                                     .shortName = "supervisor",
                                     .configFile = "supervisor_integration.conf",
                                     .presence = Presence::CommandFound,
                                     .names = {"supervisorctl"},
                                     .configured = Configured::EnabledIsTrue};
constexpr IntegrationRow kRedis{.statusName = "Redis",
                                .menuNumber = 6,
                                .menuLabel = "Redis",
                                .shortName = "redis",
                                .configFile = "redis_integration.conf",
                                .presence = Presence::CommandFound,
                                .names = {"redis-cli"}};
constexpr IntegrationRow kKeydb{.statusName = "Keydb",
                                .menuNumber = 7,
                                .menuLabel = "Keydb",
                                .shortName = "keydb",
                                .configFile = "keydb_integration.conf",
                                .presence = Presence::CommandFound,
                                .names = {"keydb-cli"}};
constexpr IntegrationRow kMongo{.statusName = "Mongo",
                                .menuNumber = 10,
                                .menuLabel = "Mongodb",
                                .shortName = "mongodb",
                                .configFile = "mongo_integration.conf",
                                .presence = Presence::CommandFound,
                                .names = {"mongosh", "mongo"}};
constexpr IntegrationRow kPostgresql{.statusName = "Postgresql",
                                     .menuNumber = 12,
                                     .menuLabel = "PostgreSQL",
                                     .shortName = "postgresql",
                                     .configFile = "postgresql_integration.conf",
                                     .presence = Presence::SoftwareListed,
                                     .names = {"postgres"}};
constexpr IntegrationRow kVarnish{.statusName = "Varnish",
                                  .menuNumber = 13,
                                  .menuLabel = "Varnish",
                                  .shortName = "varnish",
                                  .configFile = "varnish_integration.conf",
                                  .presence = Presence::SoftwareListed,
                                  .names = {"varnish"},
                                  .configured = Configured::EnabledIsTrue};
constexpr IntegrationRow kRabbitmq{.statusName = "RabbitMQ",
                                   .menuNumber = 15,
                                   .menuLabel = "RabbitMQ",
                                   .shortName = "rabbitmq",
                                   .configFile = "rabbitmq_integration.conf",
                                   .presence = Presence::SoftwareListed,
                                   .names = {"rabbitmq"},
                                   .configured = Configured::UriNotEmpty};

// In the order of "integrations_status".
constexpr std::array<const IntegrationRow*, 17> kTable{
    &kDockerIntegration,
    &kNetstatIntegration,
    &kMysql,
    &kNginxIntegration,
    &kApacheIntegration,
    &kSupervisor,
    &kFpmIntegration,
    &kRedis,
    &kKeydb,
    &kMongo,
    &kHaproxyIntegration,
    &kPostgresql,
    &kIisIntegration,
    &kVarnish,
    &kDiskHealthIntegration,
    &kRabbitmq,
    &kCouchdbIntegration,
};

}  // namespace

std::span<const IntegrationRow* const> integrationTable() { return kTable; }

std::vector<const IntegrationRow*> menuRows() {
  std::vector<const IntegrationRow*> rows;
  for (const IntegrationRow* row : kTable) {
    if (row->menuNumber > 0) rows.push_back(row);
  }
  std::ranges::sort(rows, {}, &IntegrationRow::menuNumber);
  return rows;
}

std::string configValue(const IntegrationConfig& config, const std::string& field) {
  const auto it = config.find(field);
  return it == config.end() ? std::string() : it->second;
}

Result<IntegrationConfig> readIntegrationConfigFile(std::string_view fileName) {
  return readIntegrationFields(integrationConfigPath(fileName));
}

}  // namespace corvanel
