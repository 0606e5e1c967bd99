// The web server's machine-readable status page (its status URL with "?auto"): a first line
// naming the server, then "Key: value" lines. Parsing is a pure function over the page's text.
#pragma once

#include <string_view>

#include "integrations/apache/record.h"

namespace corvanel {

// Copies the page's values, as texts, into the record's fields. Each line is trimmed and split
// at every ":"; the key is the first piece with its blanks removed ("Total Accesses" ->
// TotalAccesses, "Total kBytes" -> TotalKBytes) and must equal a field name exactly; the value
// is the second piece, trimmed, so anything after a second ":" (the minutes of a time) is
// dropped. A first line without ":" is the record's Ip. Other lines are ignored, a later key
// wins, and a field the page does not carry stays "". Skip stays false.
Apache parseApacheStubStats(std::string_view body);

}  // namespace corvanel
