// The JSON documents of the message broker's management API, the document store's server status
// and the CouchDB statistics and membership answers.
#include "base/json.h"
#include "fuzz_common.h"
#include "integrations/couchdb/stats_tree.h"
#include "integrations/mongo/server_status.h"
#include "integrations/rabbitmq/management_api.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  fuzz::encodeChecked(filterRabbitmqOverview(text));
  fuzz::encodeChecked(parseRabbitmqExchanges(text));
  fuzz::encodeChecked(parseRabbitmqNodes(text));
  fuzz::encodeChecked(parseRabbitmqQueues(text));
  (void)sumRabbitmqConnectionOctets(text);

  (void)readMongoStatusFigures(text);

  (void)couchdbNodeNames(text);
  if (auto tree = parseCouchdbTreeText(text)) {
    // A tree stored by one pass is read back by the next; the stored text must give it back.
    const std::string stored = couchdbTreeText(*tree);
    auto again = parseCouchdbTreeText(stored);
    fuzz::require(again.has_value() && couchdbTreeText(*again) == stored,
                  "a stored statistics tree does not read back");
    fuzz::encodeChecked(couchdbCalculateRates(*tree, *tree, 60));
  }
  // Through the agent's reader, as the collector gets it: its depth cap is what keeps the
  // recursive walks within a thread's stack.
  if (auto doc = parseJsonDocument(text)) fuzz::encodeChecked(couchdbProcessStats(*doc));
  return 0;
}
