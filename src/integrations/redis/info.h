// The text `<N>-cli --raw info` prints, read into the Redis record: "name:value" lines, the
// keyspace lines ("db0:keys=12,expires=0,avg_ttl=0") and the rate texts the record carries.
// Pure functions; the command and the stored baseline are redis.cpp's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "integrations/redis/record.h"

namespace corvanel {

// Applies every "name:value" line of info (either line end) to a fresh record: runs of white
// space become one blank, the line is trimmed and split at ":"; the first piece names the member
// (its JSON key; "rejected_connections" fills "rejected_conns"), the second is its value, text
// after a further ":" is dropped. Lines without ":" and unknown names are skipped.
// With countKeys, the keyspace lines also give "total_keys" (decimal) and `keys` (the count of
// each database, by ascending database index; empty, not null, when there is none); a count or
// index that is not an integer counts as 0. Without it `keys` stays null.
Redis parseRedisInfo(std::string_view info, bool countKeys);

// Scientific notation with a capital E: the shortest mantissa that reads back to the same
// double, the exponent signed and at least two digits (0.0025 -> "2.5E-03", 1 -> "1E+00").
// A value that is not finite gives "0".
std::string formatCapitalScientific(double value);

// The rate texts of a pass over seconds (> 0) since the stored counters: "0" when the counter
// did not grow (or went down: a restart), else the growth per second, truncated toward zero
// for the whole-number counters and in formatCapitalScientific for the CPU seconds.
std::string redisCountPerSecond(std::int64_t stored, std::int64_t current, double seconds);
std::string redisCpuPerSecond(double stored, double current, double seconds);

}  // namespace corvanel
