// The CouchDB statistics trees: a node's `_stats` body collapsed to one number per metric, the
// per-second changes between two such trees, the node list of `_membership`, and the compact
// one-line JSON text the storage file keeps the previous tree in. Pure functions, no I/O.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stats/json_value.h"

namespace corvanel {

// Name to number (a double) or to a nested tree (a JsonValue::Object); nothing else.
using CouchdbTree = JsonValue::Object;

// One value collapsed: a non-object becomes a number (a number stays, a string is read as a
// decimal number, true is 1; false, null, lists, unreadable strings and anything not finite,
// "NaN" included, are 0); an object with a member "value" becomes that member read the same way
// (0 when it is itself an object, as in histograms); any other object becomes a nested tree.
JsonValue couchdbParseNested(const nlohmann::ordered_json& value);

// Every member of a statistics body collapsed; a body that is not an object gives an empty tree.
CouchdbTree couchdbProcessStats(const nlohmann::ordered_json& body);

// The shape of current with every number replaced by (current - previous) / elapsed where
// previous has a number at the same place, and 0 where it has none; a nested tree without a tree
// at the same place in previous becomes empty. Keys only previous has are dropped. A fallen
// counter gives a negative rate. Results that are not finite, and every rate when elapsed is not
// positive, are 0.
CouchdbTree couchdbCalculateRates(const CouchdbTree& current, const CouchdbTree& previous,
                                  double elapsed);

// The string elements of "all_nodes" in a `_membership` body, in order; empty when the body is
// not JSON or has no such list (an error body, as a wrong password gives).
std::vector<std::string> couchdbNodeNames(std::string_view body);

// The tree as compact JSON on one line, written so the key=value storage reader gives it back
// unchanged: "#" and "=" inside names are written as \u0023 and \u003d.
std::string couchdbTreeText(const CouchdbTree& tree);

// A stored tree read back: objects and numbers (other values read as 0). Fails when the text is
// not a JSON object (an empty text included).
[[nodiscard]] Result<CouchdbTree> parseCouchdbTreeText(std::string_view text);

// "[a b c]": a node list as the verbose output shows it.
std::string couchdbNodeListText(const std::vector<std::string>& nodes);

}  // namespace corvanel
