// The broker's management API answers as the RabbitMQ record takes them: the overview object
// less its bulky or static members, the exchange, node and queue lists as maps keyed by name, and
// the connections' byte rates summed. Pure functions over the response bodies; a body that is
// not JSON gives empty or absent maps, never a failure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "stats/integration_records.h"

namespace corvanel {

// The overview members the record leaves out.
inline constexpr std::string_view kRabbitmqOverviewExcluded[] = {"sample_retention_policies",
                                                                 "rates_mode",
                                                                 "statistics_db_event_queue",
                                                                 "product_name",
                                                                 "exchange_types",
                                                                 "erlang_full_version",
                                                                 "contexts"};

// A JSON value as the payload carries it: numbers become doubles, objects sorted by key.
JsonValue toJsonValue(const nlohmann::ordered_json& value);

// The member name of an element as text, trimmed: a string as it is, any other value but null
// as its JSON text; "" when absent, null or when element is not an object.
std::string rabbitmqMemberText(const nlohmann::ordered_json& element, std::string_view name);

// The number at a dotted path ("recv_oct_details.rate"): a JSON number, a string that reads
// wholly as one, true as 1; 0 for anything else, a missing path or a value that is not finite.
double rabbitmqPathNumber(const nlohmann::ordered_json& element, std::string_view path);

// Every top-level member of the overview but the excluded ones (a later repeat wins); {} when
// the body is not a JSON object.
std::map<std::string, JsonValue> filterRabbitmqOverview(std::string_view body);

// Exchanges keyed vhost + "." + name, or vhost + "." + type for the nameless default exchange;
// elements with all three empty are left out. Always a map ({} without "items").
std::map<std::string, JsonValue> parseRabbitmqExchanges(std::string_view body);

// Nodes keyed by name, from "items" or, when the body has none, from the body itself (the broker
// answers the nodes list as a bare array). Absent when the body is not JSON.
Map<JsonValue> parseRabbitmqNodes(std::string_view body);

// Queues keyed by name (the later of two same-named queues in different virtual hosts wins).
std::map<std::string, JsonValue> parseRabbitmqQueues(std::string_view body);

struct RabbitmqOctets {
  double sent = 0;
  double received = 0;
  bool operator==(const RabbitmqOctets&) const = default;
};

// Sums of "send_oct_details.rate" and "recv_oct_details.rate" over the connections' "items".
RabbitmqOctets sumRabbitmqConnectionOctets(std::string_view body);

}  // namespace corvanel
