// The RabbitMQ integration: its config and storage files, the connection test and the collector,
// which reads five resources of the broker's management API (overview, exchanges, nodes,
// connections, queues) with basic authentication. The broker computes the rates; the storage
// file keeps only the time of the previous pass, whose distance is the age of the samples asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/http.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"
#include "integrations/rabbitmq/record.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdRabbitmq = 1100;

inline constexpr std::string_view rabbitmqIntegrationConfigFile = "rabbitmq_integration.conf";
inline constexpr std::string_view rabbitmqIntegrationStorageFile = "rabbitmq_integration";

inline constexpr std::string_view kRabbitmqConfigKeys[] = {"uri", "username", "password"};
inline constexpr std::string_view kRabbitmqStorageKeys[] = {"last_update_timestamp"};
inline constexpr IntegrationFile kRabbitmqConfigFile{rabbitmqIntegrationConfigFile,
                                                     kRabbitmqConfigKeys};
inline constexpr IntegrationFile kRabbitmqStorageFile{rabbitmqIntegrationStorageFile,
                                                      kRabbitmqStorageKeys};

// The config file's fields.
struct RabbitmqConfig {
  std::string Uri, Username, Password;
};

// The three values, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<RabbitmqConfig> parseRabbitmqConfigFile();
[[nodiscard]] Status updateRabbitmqConfigFile(const RabbitmqConfig& config);
FieldValues rabbitmqConfigValues(const RabbitmqConfig& config);
// The stored time; recreates an absent file with "0" and then fails with "missing".
[[nodiscard]] Result<std::string> parseRabbitmqStorageFile();
[[nodiscard]] Status updateRabbitmqStorageFile(const std::string& time);

// The management URI as stored from the operator's answer: cut before its first "?", then one
// trailing "/" removed.
std::string rabbitmqManagementUri(std::string_view answer);

// The age, in seconds, of the rate samples a pass asks for: 60 after setup (stored 0), when the
// stored time did not convert, or when now is not later than it (two passes in one second, a
// clock set back); otherwise the seconds since the previous pass.
std::int64_t rabbitmqSampleAge(std::optional<std::int64_t> storedTime, std::int64_t now);

// The query of the four list requests for that age (note node_stats_age but nodestats_incr).
std::string rabbitmqRatesQuery(std::int64_t age);

// The requests go through ctx.http with basic authentication from the config.

// GETs uri + "/api/overview?msg_rates_age=60&msg_rates_incr=60". Anything but "200 OK" gives
// (false, "could not fetch rabbitmq stats <status>: <cause>", the cause from httpFailureCause).
// Full: a "management_version" member that is not a non-blank text fails with "could not fetch
// rabbitmq stats: <why>"; otherwise, and always in quick mode, (true, "connection established").
TestOutcome testRabbitmqConnection(const CollectionContext& ctx, const RabbitmqConfig& config,
                                   bool full);

// The collector: moves the stored time to now (ctx.unixNow()), then makes the five requests in
// order. The first one not answered "200 OK" ends the pass: a record with only Skip set and the
// error "unable to get rabbitmq stats: <status>" (an unusable storage file likewise, before any
// request). Reported problems (type 1100) are logged here.
[[nodiscard]] std::pair<Rabbitmq, std::optional<Error>> parseRabbitmqStats(
    const CollectionContext& ctx, const RabbitmqConfig& config);

// The authenticated GET every request of the integration makes.
HttpResponse rabbitmqGet(const CollectionContext& ctx, const std::string& url,
                         const RabbitmqConfig& config);

}  // namespace corvanel
