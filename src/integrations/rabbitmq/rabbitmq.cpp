// RabbitMQ: six GETs at most per pass (the quick test's overview and the collector's five), each
// with basic authentication; the HTTP client drops it on a redirect to another origin.
#include "integrations/rabbitmq/rabbitmq.h"

#include <functional>
#include <limits>

#include "base/console.h"
#include "base/functions.h"
#include "base/http.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/send_data_log.h"
#include "base/unicode.h"
#include "integrations/kit.h"
#include "integrations/rabbitmq/management_api.h"
#include "stats/json_encode.h"

namespace corvanel {
namespace {

// Zero stands for no earlier pass, which rabbitmqSampleAge turns into kDefaultAge.
const FieldValues kInitialStorage{"0"};
constexpr std::int64_t kDefaultAge = 60;
// Carries its own complete query with fixed values, so it is appended straight to the base URL and
// takes neither kPage nor the query from rabbitmqRatesQuery.
constexpr std::string_view kOverviewPath = "/api/overview?msg_rates_age=60&msg_rates_incr=60";
// Opens the query in listUrl without a leading "&"; what follows it must start with one. A single
// page is requested per list, so at most 500 entries are asked for.
constexpr std::string_view kPage = "page=1&page_size=500";
// The columns must keep name, type and vhost, from which parseRabbitmqExchanges builds its keys.
constexpr std::string_view kExchangeColumns =
    "&columns=name,type,vhost,message_stats.publish_in_details.avg,"
    "message_stats.publish_in_details.rate,message_stats.publish_out_details.avg,"
    "message_stats.publish_out_details.rate";
// name has to stay in this list and in kQueueColumns: byName leaves out elements without it.
constexpr std::string_view kNodeColumns =
    "&columns=uptime,name,type,mem_used,fd_total,fd_used,proc_total,proc_used,sockets_total,"
    "sockets_used,io_read_bytes_details.rate,io_write_bytes_details.rate,"
    "connection_created_details.rate,connection_closed_details.rate,"
    "channel_created_details.rate,channel_closed_details.rate,queue_declared_details.rate,"
    "queue_created_details.rate,queue_deleted_details.rate";
// These are the two paths sumRabbitmqConnectionOctets reads; a column removed here would silently
// count as 0 there.
constexpr std::string_view kConnectionColumns =
    "&columns=recv_oct_details.rate,send_oct_details.rate";
constexpr std::string_view kQueueColumns =
    "&columns=memory,message_bytes,message_bytes_paged_out,message_bytes_persistent,"
    "message_bytes_ram,message_bytes_ready,message_bytes_unacknowledged,messages,"
    "messages_paged_out,messages_persistent,messages_ram,messages_ready,messages_ready_ram,"
    "messages_unacknowledged,messages_unacknowledged_ram,name,node,state,type,vhost,consumers,"
    "consumer_utilisation,messages_ready_details.rate,messages_unacknowledged_details.rate";

std::string listUrl(const std::string& uri, std::string_view resource, const std::string& query,
                    std::string_view columns) {
  return uri + "/api/" + std::string(resource) + "?" + std::string(kPage) + query +
         std::string(columns);
}

// Builds a fresh record, so nothing gathered before the failure travels with Skip.
std::pair<Rabbitmq, std::optional<Error>> skipped(std::string message) {
  Rabbitmq r;
  r.Skip = true;
  return {r, Error{std::move(message)}};
}

// Serves the verbose output of the full test; members appear sorted by name because the map is.
std::string renderOverview(const std::map<std::string, JsonValue>& overview) {
  JsonWriter w;
  writeValue(w, overview);
  return w.take();
}

}  // namespace

Result<RabbitmqConfig> parseRabbitmqConfigFile() {
  auto values = readIntegrationConfig(kRabbitmqConfigFile);
  if (!values) return std::unexpected(values.error());
  // A config file with fewer values gives empty texts for the rest instead of an access past the
  // end, and extra values are dropped. The order is the one updateRabbitmqConfigFile writes.
  values->resize(3);
  return RabbitmqConfig{(*values)[0], (*values)[1], (*values)[2]};
}

FieldValues rabbitmqConfigValues(const RabbitmqConfig& c) {
  return {c.Uri, c.Username, c.Password};
}

Status updateRabbitmqConfigFile(const RabbitmqConfig& c) {
  return writeIntegrationConfig(kRabbitmqConfigFile, rabbitmqConfigValues(c));
}

HttpResponse rabbitmqGet(const CollectionContext& ctx, const std::string& url,
                         const RabbitmqConfig& config) {
  HttpOptions opts;
  // Sent as "Authorization: Basic " + Base64(username ":" password).
  opts.basicAuth = BasicAuth{config.Username, config.Password};
  return ctx.httpGet(url, {}, opts);
}

Result<std::string> parseRabbitmqStorageFile() {
  StorageRead read =
      readIntegrationStorage(kRabbitmqStorageFile, kInitialStorage, MissingStorage::ReportMissing);
  if (read.error) return std::unexpected(*read.error);
  // Guarantees an element 0 even when the file held no value; it is then empty text.
  read.values.resize(1);
  return read.values[0];
}

Status updateRabbitmqStorageFile(const std::string& time) {
  return writeIntegrationStorage(kRabbitmqStorageFile, {time});
}

std::string rabbitmqManagementUri(std::string_view answer) {
  // The query goes first, so that a "/" in front of it is at the end when tested: "host/?x"
  // becomes "host". Only one slash is removed, so "host//" becomes "host/".
  std::string_view uri = answer.substr(0, answer.find('?'));
  if (uri.ends_with('/')) uri.remove_suffix(1);
  return std::string(uri);
}

std::int64_t rabbitmqSampleAge(std::optional<std::int64_t> storedTime, std::int64_t now) {
  if (!storedTime || *storedTime == 0) return kDefaultAge;
  // Compared rather than subtracted first: a stored time far in the past or future must not
  // overflow.
  if (now <= *storedTime) return kDefaultAge;
  // Subtracting a negative time adds to now. With a stored -10, any now above the maximum less 10
  // would overflow and takes the default instead; the sum on the right cannot overflow because
  // storedTime is negative.
  if (*storedTime < 0 && now > std::numeric_limits<std::int64_t>::max() + *storedTime)
    return kDefaultAge;
  // Now at least 1: a stored 1000 and a now of 1090 give 90.
  return now - *storedTime;
}

// Starts with "&" because listUrl puts it after kPage. An age of 90 asks for samples reaching back
// 90 seconds in steps of 5, for each of the four kinds of statistics.
std::string rabbitmqRatesQuery(std::int64_t age) {
  const std::string a = std::to_string(age);
  return "&msg_rates_age=" + a + "&msg_rates_incr=5&data_rates_age=" + a +
         "&data_rates_incr=5&length_age=" + a + "&length_incr=5&node_stats_age=" + a +
         "&nodestats_incr=5";
}

TestOutcome testRabbitmqConnection(const CollectionContext& ctx, const RabbitmqConfig& config,
                                   bool full) {
  const HttpResponse r = rabbitmqGet(ctx, config.Uri + std::string(kOverviewPath), config);
  verboseLine("test status:");
  verboseLine(r.status);
  verboseLine("test body:");
  // A transport failure's text names the URL; its password is already masked, this is a second
  // guard for anything else that echoes it.
  verboseLine(redactUrlCredentials(r.body));
  // The cause follows the message, for the operator reading setup's line, status or check.
  if (!fetched(r)) {
    return {false, "could not fetch rabbitmq stats " + r.status + ": " + httpFailureCause(r)};
  }
  if (!full) return {true, "connection established"};
  const auto overview = filterRabbitmqOverview(r.body);
  verboseLine("parsed:");
  verboseLine(renderOverview(overview));
  if (const auto it = overview.find("management_version"); it != overview.end()) {
    const auto* text = std::get_if<std::string>(&it->second.value);
    if (text == nullptr || trimSpace(*text).empty()) {
      return {false, "could not fetch rabbitmq stats: the overview's management_version is empty"};
    }
  }
  return {true, "connection established"};
}

std::pair<Rabbitmq, std::optional<Error>> parseRabbitmqStats(const CollectionContext& ctx,
                                                             const RabbitmqConfig& config) {
  const std::int64_t now = ctx.unixNow();
  const auto stored = parseRabbitmqStorageFile();
  if (!stored) {
    reportFailure("unable to parse rabbitmq storage file: " + stored.error().message,
                  kTypeIdRabbitmq);
    return skipped("unable to parse rabbitmq storage file");
  }
  const IntConversion storedTime =
      stringToInt(*stored, "unable to convert rabbitmq storage param to int", kTypeIdRabbitmq);
  const std::int64_t age =
      rabbitmqSampleAge(storedTime.ok ? std::optional(storedTime.value) : std::nullopt, now);
  if (const Status written = updateRabbitmqStorageFile(std::to_string(now)); !written) {
    reportFailure("unable to update rabbitmq storage file: " + written.error().message,
                  kTypeIdRabbitmq);
  }
  const std::string query = rabbitmqRatesQuery(age);
  const std::string& uri = config.Uri;

  // Each answer is taken into the record as it arrives; the first failed request ends the pass.
  using Answer = const nlohmann::ordered_json*;
  Rabbitmq record;
  const std::pair<std::string, std::function<void(const Answer&)>> requests[] = {
      {uri + std::string(kOverviewPath),
       [&](Answer doc) { record.Overview = filterRabbitmqOverview(doc); }},
      {listUrl(uri, "exchanges", query, kExchangeColumns),
       [&](Answer doc) { record.Exchanges = parseRabbitmqExchanges(doc); }},
      {listUrl(uri, "nodes", query, kNodeColumns),
       [&](Answer doc) { record.Nodes = parseRabbitmqNodes(doc); }},
      {listUrl(uri, "connections", query, kConnectionColumns),
       [&](Answer doc) {
         const RabbitmqOctets octets = sumRabbitmqConnectionOctets(doc);
         record.SentOctets = octets.sent;
         record.ReceivedOctets = octets.received;
       }},
      {listUrl(uri, "queues", query, kQueueColumns),
       [&](Answer doc) { record.Queues = parseRabbitmqQueues(doc); }},
  };
  for (const auto& [url, take] : requests) {
    const HttpResponse r = rabbitmqGet(ctx, url, config);
    if (!fetched(r)) {
      const std::string message = "unable to get rabbitmq stats: " + r.status;
      reportFailure(message, kTypeIdRabbitmq);
      return skipped(message);
    }
    const auto doc = parseRabbitmqAnswer(r.body);
    // A body that is not JSON gives empty maps, but one nested past the reader's cap is an
    // attack on whoever walks it and is refused.
    if (!doc && doc.error().kind == ErrorKind::TooDeep) {
      const std::string message = "unable to get rabbitmq stats: " + doc.error().message;
      reportFailure(message, kTypeIdRabbitmq);
      return skipped(message);
    }
    take(doc ? &*doc : nullptr);
  }
  record.Skip = false;
  return {record, std::nullopt};
}

}  // namespace corvanel
