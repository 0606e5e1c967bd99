// INFO text into the record; see info.h.
#include "integrations/redis/info.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "base/numbers.h"
#include "base/text_lines.h"

namespace corvanel {
namespace {

// The line with every run of white space made one blank, trimmed.
std::string collapseBlanks(std::string_view line) {
  std::string out;
  for (std::string_view field : splitFields(line)) {
    if (!out.empty()) out.push_back(' ');
    out.append(field);
  }
  return out;
}

// Text that does not parse counts as 0, so an odd keyspace line cannot stop the rest of the parse.
std::int64_t integerOrZero(std::string_view text) { return parseI64(text).value_or(0); }

// Overflow needs two operands of the same sign, so the sign of b alone tells which limit to
// return.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// Member values stay text here; only the keyspace counts become numbers, since they are summed. A
// name that appears twice keeps its last value.
Redis parseRedisInfo(std::string_view info, bool countKeys) {
  Redis record;
  std::map<std::int64_t, std::int64_t> byDb;
  std::int64_t total = 0;
  // "\r\n" and "\n" alike: a lone "\r" left at a line's end is white space and trimmed away.
  forEachLine(info, [&](std::string_view raw) {
    const std::string line = collapseBlanks(raw);
    const std::size_t colon = line.find(':');
    // Section headings such as "# Server" and blank lines end here.
    if (colon == std::string::npos) return;
    const std::string_view name = std::string_view(line).substr(0, colon);
    std::string_view value = std::string_view(line).substr(colon + 1);
    value = value.substr(0, value.find(':'));
    const std::string_view member = name == "rejected_connections" ? "rejected_conns" : name;
    if (std::string* field = record.field(member)) *field = std::string(value);
    if (!countKeys || !name.starts_with("db")) return;
    // For "db0:keys=12,expires=0,avg_ttl=0", first is "keys=12", eq is 4 and the count is 12,
    // stored under index 0.
    const std::string_view first = value.substr(0, value.find(','));
    const std::size_t eq = first.find('=');
    // The npos test is needed as well: without "=", substr takes the whole piece, so a bare "keys"
    // would pass the first comparison.
    if (first.substr(0, eq) != "keys" || eq == std::string_view::npos) return;
    const std::string_view countText = first.substr(eq + 1);
    const std::int64_t count = integerOrZero(countText.substr(0, countText.find('=')));
    byDb[integerOrZero(name.substr(2))] = count;
    total = saturatingAdd(total, count);
  });
  if (countKeys) {
    *record.field("total_keys") = std::to_string(total);
    record.Keys.emplace();
    // The map is ordered by numeric index, so db2 comes before db10.
    for (const auto& [db, count] : byDb) record.Keys->push_back(count);
  }
  return record;
}

std::string formatCapitalScientific(double value) {
  if (!std::isfinite(value)) return "0";
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string out(buf, end);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

// From 100 to 250 over 60 seconds is 2.5 per second, which gives "2".
std::string redisCountPerSecond(std::int64_t stored, std::int64_t current, double seconds) {
  // Written as a negated comparison so that a NaN interval also gives "0".
  if (current <= stored || !(seconds > 0)) return "0";
  // Exact even when the two are far apart: current > stored, so the difference fits unsigned.
  const auto diff = static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(stored);
  const double rate = static_cast<double>(diff) / seconds;
  if (!std::isfinite(rate)) return "0";
  // The limit lies just under 2^63 (about 9.223e18); casting a larger double to int64 would be
  // undefined.
  if (rate >= 9.2e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
  return std::to_string(static_cast<std::int64_t>(rate));
}

// From 1 to 1.5 CPU seconds over 200 seconds is 0.0025, which gives "2.5E-03".
std::string redisCpuPerSecond(double stored, double current, double seconds) {
  const double diff = current - stored;
  if (!(diff > 0) || !(seconds > 0)) return "0";
  return formatCapitalScientific(diff / seconds);
}

}  // namespace corvanel
