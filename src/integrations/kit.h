// The small helpers the integrations' collectors share: one copy each.
#pragma once

#include <string>
#include <string_view>

#include "base/console.h"
#include "base/http.h"

namespace corvanel {

// A line shown only in verbose mode.
inline void verboseLine(std::string_view text) {
  if (isVerbose()) printOut(std::string(text) + "\n");
}

// The record a pass sends when it could not collect: every value empty, marked skip.
template <class Record>
Record skippedRecord() {
  Record r;
  r.Skip = true;
  return r;
}

// Only "200 OK" counts as a fetched status page.
inline bool fetched(const HttpResponse& r) { return r.status == "200 OK"; }

}  // namespace corvanel
