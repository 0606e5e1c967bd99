/*
 * Ties each integration's row to the Data member its collector fills, and answers questions about
 * that pair. entry() turns a member pointer into plain function pointers, so records of different
 * types fit in one constexpr array, kEntries; kTable holds the rows alone at the same indexes.
 * Lookups compare a row's address, so a copy of a row matches nothing. A collector's result
 * travels as std::any and is cast back to the member's type when it is stored.
 */
#include "integrations/registry.h"

#include <algorithm>
#include <any>
#include <array>
#include <cstddef>
#include <typeinfo>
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
  // Worked out once, on the first call for each member. The view points at the characters visit()
  // passes, so they must outlive the local d.
  static const std::string_view key = [] {
    const Data d;
    const void* wanted = &(d.*Member);
    std::string_view found;
    d.visit([&](const char* name, const auto& member) {
      // Addresses are compared as void pointers because the members have different types.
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

// Puts a record a row's collector returned into its member.
template <auto Member>
void storeMember(std::any&& record, Data& into) {
  using Record = std::remove_cvref_t<decltype(into.*Member)>;
  // Throws std::bad_any_cast if the collector returned another type; integrationRecordTypeMatches
  // lets that be checked beforehand.
  into.*Member = std::any_cast<Record&&>(std::move(record));
}

template <auto Member>
const std::type_info& memberType() {
  // declval stands only inside typeid's type, so no Data is built.
  return typeid(std::remove_cvref_t<decltype(std::declval<Data&>().*Member)>);
}

struct RecordOps {
  void (*move)(Data&, Data&);
  void (*store)(std::any&&, Data&);
  const std::type_info& (*type)();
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
  return {&row,
          {&moveMember<Member>, &storeMember<Member>, &memberType<Member>, &memberKey<Member>,
           &memberSkipped<Member>}};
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

// Index i must mean the same row here and in kEntries, as the functions below find it in one and
// use it in the other.
constexpr auto kTable = [] {
  std::array<const IntegrationRow*, kEntries.size()> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = kEntries[i].row;
  return rows;
}();

}  // namespace

std::span<const IntegrationRow* const> integrationTable() { return kTable; }

void moveIntegrationRecord(const IntegrationRow& row, Data& from, Data& into) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    // A row that is not in the table moves nothing.
    if (kTable[i] == &row) kEntries[i].record.move(from, into);
  }
}

void collectIntegration(const IntegrationRow& row, const CollectionContext& ctx,
                        const IntegrationConfig& config, Data& into) {
  if (row.unit.collect == nullptr) return;
  std::any record = row.unit.collect(ctx, config);
  // An empty result leaves the member as it was.
  if (!record.has_value()) return;
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    // The record is moved out, so a row must stand in the table only once; a second match would
    // find it gone.
    if (kTable[i] == &row) kEntries[i].record.store(std::move(record), into);
  }
}

bool integrationRecordTypeMatches(const IntegrationRow& row) {
  // A row that does not state its record type counts as a mismatch, not as a pass.
  if (row.unit.recordType == nullptr) return false;
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == &row) return row.unit.recordType() == kEntries[i].record.type();
  }
  return false;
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
    // Zero or less keeps a row out of the menus while it stays in the table.
    if (row->menuNumber > 0) rows.push_back(row);
  }
  // The sort is not stable, so rows sharing a number would have no fixed order.
  std::ranges::sort(rows, {}, &IntegrationRow::menuNumber);
  return rows;
}

}  // namespace corvanel
