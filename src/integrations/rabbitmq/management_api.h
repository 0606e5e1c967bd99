// The broker's management API answers as the RabbitMQ record takes them: the overview object
// less its bulky or static members, the exchange, node and queue lists as maps keyed by name, and
// the connections' byte rates summed. Pure functions over the response bodies; a body that is
// not JSON gives empty or absent maps, never a failure.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "integrations/rabbitmq/record.h"

namespace corvanel {

// The overview members the record leaves out.
inline constexpr std::string_view kRabbitmqOverviewExcluded[] = {"sample_retention_policies",
                                                                 "rates_mode",
                                                                 "statistics_db_event_queue",
                                                                 "product_name",
                                                                 "exchange_types",
                                                                 "erlang_full_version",
                                                                 "contexts"};

// The most elements a list request asks for (page_size); an answer's lists, and every array and
// object in it, are cut there whatever the broker sends.
inline constexpr std::size_t kRabbitmqMaxItems = 500;
// The largest element of a list, or member of the overview, taken over (about its JSON length).
// With the columns the requests name an element is under 2 kB; a whole queue object is a few.
inline constexpr std::size_t kRabbitmqMaxElementBytes = 16 << 10;

// A management API answer read with those bounds (the elements of "items", or of the body when
// it is a bare list or the overview object). Fails when the body is not JSON; a body nested
// deeper than kMaxJsonDepth fails with kJsonTooDeep.
[[nodiscard]] Result<nlohmann::ordered_json> parseRabbitmqAnswer(std::string_view body);

// The functions below take a body, or an answer parseRabbitmqAnswer read (nullptr when the body
// is not JSON).

// A JSON value as the payload carries it: numbers become doubles, objects sorted by key. The
// value must come from the JSON reader, whose depth cap bounds this walk's recursion.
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
std::map<std::string, JsonValue> filterRabbitmqOverview(const nlohmann::ordered_json* doc);

// Exchanges keyed vhost + "." + name, or vhost + "." + type for the nameless default exchange;
// elements with all three empty are left out. Always a map ({} without "items").
std::map<std::string, JsonValue> parseRabbitmqExchanges(std::string_view body);
std::map<std::string, JsonValue> parseRabbitmqExchanges(const nlohmann::ordered_json* doc);

// Nodes keyed by name, from "items" or, when the body has none, from the body itself (the broker
// answers the nodes list as a bare array). Absent when the body is not JSON.
Map<JsonValue> parseRabbitmqNodes(std::string_view body);
Map<JsonValue> parseRabbitmqNodes(const nlohmann::ordered_json* doc);

// Queues keyed by name (the later of two same-named queues in different virtual hosts wins).
std::map<std::string, JsonValue> parseRabbitmqQueues(std::string_view body);
std::map<std::string, JsonValue> parseRabbitmqQueues(const nlohmann::ordered_json* doc);

struct RabbitmqOctets {
  double sent = 0;
  double received = 0;
  bool operator==(const RabbitmqOctets&) const = default;
};

// Sums of "send_oct_details.rate" and "recv_oct_details.rate" over the connections' "items".
RabbitmqOctets sumRabbitmqConnectionOctets(std::string_view body);
RabbitmqOctets sumRabbitmqConnectionOctets(const nlohmann::ordered_json* doc);

}  // namespace corvanel
