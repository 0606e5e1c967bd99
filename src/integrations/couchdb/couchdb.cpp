// CouchDB: two kinds of GET per pass (the node list, then each node's statistics); the storage
// file keeps the previous pass's raw tree as one line of JSON and the time of that pass.
#include "integrations/couchdb/couchdb.h"

#include "base/console.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "base/url.h"
#include "integrations/counter_baseline.h"

namespace corvanel {
namespace {

// The order is that of kCouchdbStorageKeys. The "0" is what parseCouchdbStats takes as "no earlier
// pass", which gives the first pass an assumed interval of 60 seconds.
const FieldValues kInitialStorage{"0", ""};

void report(const std::string& message) { reportFailure(message, kTypeIdCouchdb); }

HttpResponse get(const CollectionContext& ctx, const std::string& url, const CouchdbConfig& c) {
  HttpOptions opts;
  if (!c.Username.empty() && !c.Password.empty())
    opts.basicAuth = BasicAuth{c.Username, c.Password};
  return ctx.httpGet(url, {}, opts);
}

// Looks for one status value only. An answer such as a 401 is not a failure here: its body goes on
// to the parser, so a wrong password shows up as a node list without names.
bool failed(const HttpResponse& r) { return r.status == kHttpErrorStatus; }

}  // namespace

Result<CouchdbConfig> parseCouchdbConfigFile() {
  auto values = readIntegrationConfig(kCouchdbConfigFile);
  if (!values) return std::unexpected(values.error());
  // Makes the three indexes below valid however many values the reader returned; absent ones
  // become empty strings.
  values->resize(3);
  return CouchdbConfig{(*values)[0], (*values)[1], (*values)[2]};
}

// Must keep the order of kCouchdbConfigKeys, which is also the order in which
// parseCouchdbConfigFile indexes the values.
FieldValues couchdbConfigValues(const CouchdbConfig& c) { return {c.Uri, c.Username, c.Password}; }

Status updateCouchdbConfigFile(const CouchdbConfig& c) {
  return writeIntegrationConfig(kCouchdbConfigFile, couchdbConfigValues(c));
}

Result<CouchdbStorage> parseCouchdbStorageFile() {
  // With ReportMissing an absent file costs one pass: this call fails although the file now
  // exists, and the next call reads it.
  StorageRead read =
      readIntegrationStorage(kCouchdbStorageFile, kInitialStorage, MissingStorage::ReportMissing);
  if (read.error) return std::unexpected(*read.error);
  read.values.resize(2);
  return CouchdbStorage{read.values[0], read.values[1]};
}

Status updateCouchdbStorageFile(const CouchdbStorage& s) {
  return writeIntegrationStorage(kCouchdbStorageFile, {s.LastUpdateTimestamp, s.Stats});
}

std::string couchdbBaseUri(std::string_view answer) {
  answer = answer.substr(0, answer.find('?'));
  if (!answer.empty() && answer.back() == '/') answer.remove_suffix(1);
  return std::string(answer);
}

Result<std::vector<std::string>> couchdbFetchNodes(const CollectionContext& ctx,
                                                   const CouchdbConfig& config) {
  const HttpResponse r = get(ctx, config.Uri + "/_membership", config);
  // When the request itself failed, the body carries the cause as text, so it can be put straight
  // into the message.
  if (failed(r)) return fail("error fetching CouchDB nodes: " + r.body);
  return couchdbNodeNames(r.body);
}

Result<nlohmann::ordered_json> couchdbFetchStats(const CollectionContext& ctx,
                                                 const std::string& node,
                                                 const CouchdbConfig& config) {
  // The name comes from the server: "/", "?", "#" or "%" in it must not change the request.
  const HttpResponse r =
      get(ctx, config.Uri + "/_node/" + escapePathSegment(node) + "/_stats", config);
  if (failed(r)) return fail("error fetching stats from CouchDB node " + node + ": " + r.body);
  auto body = parseJsonObject(r.body);
  if (!body) {
    return fail("error parsing stats from CouchDB node " + node + ": " + body.error().message);
  }
  return body;
}

TestOutcome testCouchdbConnection(const CollectionContext& ctx, const CouchdbConfig& config,
                                  bool full) {
  const auto nodes = couchdbFetchNodes(ctx, config);
  if (isVerbose()) {
    printOut("nodes:\n");
    // Printing comes before the error check, so a failed fetch has to fall back to an empty list
    // here.
    printOut(couchdbNodeListText(nodes.value_or(std::vector<std::string>{})) + "\n");
  }
  if (!nodes) {
    fmtPrintlnWithTimeVerbose("unable to fetch couchdb nodes: " + nodes.error().message);
    // The cause follows the message, for the operator reading setup's line, status or check.
    return {false, "unable to fetch couchdb nodes: " + httpFailureReason(nodes.error().message)};
  }
  // An empty list is enough unless full is set, so a wrong password passes the short test and
  // fails the full one.
  if (!full || !nodes->empty()) return {true, "connection established"};
  return {false, "unable to find any nodes"};
}

std::pair<Couchdb, std::optional<Error>> parseCouchdbStats(const CollectionContext& ctx,
                                                           const CouchdbConfig& config) {
  Couchdb record;
  record.Skip = true;
  // Taken once, before the requests, and stored at the end: intervals run from the start of one
  // pass to the start of the next, however long the nodes take to answer.
  const std::int64_t now = ctx.unixNow();

  const auto stored = parseCouchdbStorageFile();
  if (!stored) {
    report("unable to parse couchdb storage file: " + stored.error().message);
    return {record, Error{"unable to parse couchdb storage file"}};
  }

  // Stays 0 when the stored text is not an integer, so that case is reported and then treated like
  // a stored "0".
  std::int64_t storedTime = 0;
  if (const auto t = parseI64(stored->LastUpdateTimestamp); t) {
    storedTime = *t;
  } else {
    report("unable to convert couchdb storage param to int: " + t.error().message);
  }
  // A stored 1700000000 and a current 1700000075 give 75. A stored 0 gives 60, as the difference
  // would otherwise be the seconds since 1970.
  const double elapsed = storedTime == 0 ? 60.0 : static_cast<double>(now - storedTime);

  const auto nodes = couchdbFetchNodes(ctx, config);
  if (!nodes) {
    const std::string message = "unable to fetch couchdb nodes: " + nodes.error().message;
    report(message);
    return {record, Error{message}};
  }

  // Text that does not parse is not reported: it means there is nothing to compare with, and Skip
  // then stays true below.
  const auto previous = parseCouchdbTreeText(stored->Stats);

  CouchdbTree current;
  for (const std::string& node : *nodes) {
    auto body = couchdbFetchStats(ctx, node, config);
    if (!body) {
      report("failed to fetch stats for node " + node + ": " + body.error().message);
      // One failing node does not end the pass. It is left out of the stored tree too, so on its
      // return it has no previous values and gets an empty object for one pass.
      continue;
    }
    current[node] = couchdbProcessStats(*body);
  }

  // Runs even with no previous tree or no usable interval, so a skipped record still lists its
  // nodes; an elapsed of 0 or less makes the rates 0.
  record.Stats = couchdbCalculateRates(current, previous.value_or(CouchdbTree{}), elapsed);

  // Has to come before the interval check. After a clock set back, the new time must replace the
  // later one in the file, or the following passes would be skipped until the clock had caught up.
  if (Status written = updateCouchdbStorageFile({std::to_string(now), couchdbTreeText(current)});
      !written) {
    report("unable to update couchdb storage file: " + written.error().message);
  }

  if (elapsed <= 0) {
    // Two passes in one second or a clock set back: no interval to divide by.
    report(skipSequenceMessage("couchdb"));
    return {record, std::nullopt};
  }
  // Depends on the stored text having parsed, not on its content: an empty tree "{}" from a pass
  // without nodes counts as a previous tree.
  if (previous) record.Skip = false;
  return {record, std::nullopt};
}

}  // namespace corvanel
