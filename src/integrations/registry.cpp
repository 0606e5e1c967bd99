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

// The member's name in the payload, found by the payload's own visit (Redis and KeyDB share a
// type, so the member is told by its address).
template <auto Member>
std::string_view memberKey() {
  static const std::string_view key = [] {
    const Data d;
    const void* wanted = &(d.*Member);
    std::string_view found;
    d.visit([&](const char* name, const auto& member) {
      if (static_cast<const void*>(&member) == wanted) found = name;
    });
    return found;
  }();
  return key;
}

// Whether the member's record is marked skip; records without the mark never are.
template <auto Member>
bool memberSkipped(const Data& d) {
  if constexpr (requires { (d.*Member).Skip; }) {
    return (d.*Member).Skip;
  } else {
    return false;
  }
}

struct RecordOps {
  void (*move)(Data&, Data&);
  std::string_view (*key)();
  bool (*skipped)(const Data&);
};

template <auto Member>
constexpr RecordOps recordOps() {
  return {&moveMember<Member>, &memberKey<Member>, &memberSkipped<Member>};
}

// Each row's record, in the order of kTable.
constexpr auto kRecords = std::to_array<RecordOps>({
    recordOps<&Data::Docker>(),
    recordOps<&Data::Netstat>(),
    recordOps<&Data::Mysql>(),
    recordOps<&Data::Nginx>(),
    recordOps<&Data::Apache>(),
    recordOps<&Data::Supervisor>(),
    recordOps<&Data::Fpm>(),
    recordOps<&Data::Redis>(),
    recordOps<&Data::Keydb>(),
    recordOps<&Data::Mongo>(),
    recordOps<&Data::HAProxy>(),
    recordOps<&Data::Postgresql>(),
    recordOps<&Data::Iis>(),
    recordOps<&Data::Varnish>(),
    recordOps<&Data::DiskHealth>(),
    recordOps<&Data::Rabbitmq>(),
    recordOps<&Data::Couchdb>(),
});
static_assert(kRecords.size() == kTable.size());

}  // namespace

std::span<const IntegrationRow* const> integrationTable() { return kTable; }

void moveIntegrationRecord(const IntegrationRow& row, Data& from, Data& into) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) kRecords[i].move(from, into);
  }
}

std::string_view integrationRecordKey(const IntegrationRow& row) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) return kRecords[i].key();
  }
  return {};
}

bool integrationRecordSkipped(const IntegrationRow& row, const Data& data) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) return kRecords[i].skipped(data);
  }
  return false;
}

std::vector<const IntegrationRow*> menuRows() {
  std::vector<const IntegrationRow*> rows;
  for (const IntegrationRow* row : kTable) {
    if (row->menuNumber > 0) rows.push_back(row);
  }
  std::ranges::sort(rows, {}, &IntegrationRow::menuNumber);
  return rows;
}

}  // namespace corvanel
