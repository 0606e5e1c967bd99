#include "integrations/registry.h"

#include <algorithm>
#include <array>
#include <cstddef>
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

struct TableEntry {
  const IntegrationRow* row;
  RecordOps record;
};

// A row beside the document's member its collector fills, so neither is listed without the other.
template <auto Member>
constexpr TableEntry entry(const IntegrationRow& row) {
  return {&row, {&moveMember<Member>, &memberKey<Member>, &memberSkipped<Member>}};
}

// In the order of "integrations_status".
constexpr auto kEntries = std::to_array<TableEntry>({
    entry<&Data::Docker>(kDockerIntegration),
    entry<&Data::Netstat>(kNetstatIntegration),
    entry<&Data::Mysql>(kMysqlIntegration),
    entry<&Data::Nginx>(kNginxIntegration),
    entry<&Data::Apache>(kApacheIntegration),
    entry<&Data::Supervisor>(kSupervisorIntegration),
    entry<&Data::Fpm>(kFpmIntegration),
    entry<&Data::Redis>(kRedisIntegration),
    entry<&Data::Keydb>(kKeydbIntegration),
    entry<&Data::Mongo>(kMongoIntegration),
    entry<&Data::HAProxy>(kHaproxyIntegration),
    entry<&Data::Postgresql>(kPostgresqlIntegration),
    entry<&Data::Iis>(kIisIntegration),
    entry<&Data::Varnish>(kVarnishIntegration),
    entry<&Data::DiskHealth>(kDiskHealthIntegration),
    entry<&Data::Rabbitmq>(kRabbitmqIntegration),
    entry<&Data::Couchdb>(kCouchdbIntegration),
});

constexpr auto kTable = [] {
  std::array<const IntegrationRow*, kEntries.size()> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = kEntries[i].row;
  return rows;
}();

}  // namespace

std::span<const IntegrationRow* const> integrationTable() { return kTable; }

void moveIntegrationRecord(const IntegrationRow& row, Data& from, Data& into) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) kEntries[i].record.move(from, into);
  }
}

std::string_view integrationRecordKey(const IntegrationRow& row) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) return kEntries[i].record.key();
  }
  return {};
}

bool integrationRecordSkipped(const IntegrationRow& row, const Data& data) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) return kEntries[i].record.skipped(data);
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
