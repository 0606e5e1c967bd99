#include "integrations/registry.h"

#include <algorithm>
#include <utility>

#include "integrations/apache/integration.h"
#include "integrations/couchdb/integration.h"
#include "integrations/disk_health/integration.h"
#include "integrations/docker/integration.h"
#include "integrations/fpm/integration.h"
#include "integrations/haproxy/integration.h"
#include "integrations/iis/iis.h"
#include "integrations/mongo/integration.h"
#include "integrations/mysql/integration.h"
#include "integrations/netstat/integration.h"
#include "integrations/nginx/integration.h"
#include "integrations/postgresql/integration.h"
#include "integrations/rabbitmq/integration.h"
#include "integrations/redis/integration.h"
#include "integrations/supervisor/integration.h"
#include "integrations/varnish/integration.h"

namespace corvanel {
namespace {

// In the order of "integrations_status".
constexpr auto kTable = std::to_array<const IntegrationRow*>({
    &kDockerIntegration,
    &kNetstatIntegration,
    &kMysqlIntegration,
    &kNginxIntegration,
    &kApacheIntegration,
    &kSupervisorIntegration,
    &kFpmIntegration,
    &kRedisIntegration,
    &kKeydbIntegration,
    &kMongoIntegration,
    &kHaproxyIntegration,
    &kPostgresqlIntegration,
    &kIisIntegration,
    &kVarnishIntegration,
    &kDiskHealthIntegration,
    &kRabbitmqIntegration,
    &kCouchdbIntegration,
});
// Every integration has its row; a row missing from the list must not compile.
static_assert(kTable.size() == 17);

template <auto Member>
void moveMember(Data& from, Data& into) {
  into.*Member = std::move(from.*Member);
}

// Each row's record, in the order of kTable.
constexpr auto kRecords = std::to_array<void (*)(Data&, Data&)>({
    &moveMember<&Data::Docker>,
    &moveMember<&Data::Netstat>,
    &moveMember<&Data::Mysql>,
    &moveMember<&Data::Nginx>,
    &moveMember<&Data::Apache>,
    &moveMember<&Data::Supervisor>,
    &moveMember<&Data::Fpm>,
    &moveMember<&Data::Redis>,
    &moveMember<&Data::Keydb>,
    &moveMember<&Data::Mongo>,
    &moveMember<&Data::HAProxy>,
    &moveMember<&Data::Postgresql>,
    &moveMember<&Data::Iis>,
    &moveMember<&Data::Varnish>,
    &moveMember<&Data::DiskHealth>,
    &moveMember<&Data::Rabbitmq>,
    &moveMember<&Data::Couchdb>,
});
static_assert(kRecords.size() == kTable.size());

}  // namespace

std::span<const IntegrationRow* const> integrationTable() { return kTable; }

void moveIntegrationRecord(const IntegrationRow& row, Data& from, Data& into) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) kRecords[i](from, into);
  }
}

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
