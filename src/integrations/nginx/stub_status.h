// The web server's stub status page: a few lines of text with the connection gauges and three
// cumulative counters. Parsing is a pure function over the page's text.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace corvanel {

// The figures of one stub status page, as read (raw counters, not rates).
struct StubStatus {
  std::int64_t Active = 0;
  std::int64_t Accepted = 0;
  std::int64_t Handled = 0;
  std::int64_t Requests = 0;
  std::int64_t Reading = 0;
  std::int64_t Writing = 0;
  std::int64_t Waiting = 0;
  bool operator==(const StubStatus&) const = default;
};

// The page's layout, one %d per figure in the order of StubStatus.
inline constexpr std::string_view kStubStatusFormat =
    "Active connections: %d \nserver accepts handled requests\n%d %d %d \n"
    "Reading: %d Writing: %d Waiting: %d \n";

// Scans body against kStubStatusFormat. Each %d skips blanks (not line ends) and reads an
// optionally signed 64-bit decimal. A blank before a line end in the format belongs to it; a line
// end matches blanks then "\n", "\r\n" or the end of the body; blanks after a line end match any
// run of blanks, none included; any other blank needs at least one. Other characters must match
// exactly; text after the format is ignored. Fails with a short reason
// ("expected space in input to match format", "unexpected EOF", ...).
[[nodiscard]] Result<StubStatus> scanStubStatus(std::string_view body);

}  // namespace corvanel
