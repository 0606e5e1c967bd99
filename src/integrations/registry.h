// The one integration table. Each integration's folder defines its row (integration_row.h); the
// table lists the rows in the order of the payload's "integrations_status". The menus of
// `integrate` and `integration-disable`, the collection pass's status entries, its exists and
// configured rules, the quick test, the collector and the setup dialogue are all read from here.
// It sits above the folders: no folder includes it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "integrations/integration_row.h"
#include "integrations/payload.h"

namespace corvanel {

// Every row, in the order of "integrations_status".
std::span<const IntegrationRow* const> integrationTable();

// Moves the record row's collector fills (data.Nginx for Nginx's row) from `from` into `into`,
// leaving the rest of both alone: a collector can fill a record of its own and the pass take
// only that record over.
void moveIntegrationRecord(const IntegrationRow& row, Data& from, Data& into);

// One pass of row's collector with config: its record put into `into` (data.Nginx for Nginx's
// row); nothing else of `into` is touched. Nothing happens for a row without a collector.
void collectIntegration(const IntegrationRow& row, const CollectionContext& ctx,
                        const IntegrationConfig& config, Data& into);

// Whether the record row's collector returns is the type of the payload member its table entry
// names (a table invariant).
bool integrationRecordTypeMatches(const IntegrationRow& row);

// The name of the row's record in the payload's "data" ("nginx", "disk_health").
std::string_view integrationRecordKey(const IntegrationRow& row);

// Whether the row's record in data is marked skip (records without the mark never are).
bool integrationRecordSkipped(const IntegrationRow& row, const Data& data);

// The rows the menus show, in menu order (menuNumber 1, 2, ...).
std::vector<const IntegrationRow*> menuRows();

}  // namespace corvanel
