// Reading the server status a MongoDB shell printed as JSON: values are picked out by dotted
// path, the way the collector names them ("opcounters.insert.low", "mem.resident").
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvanel {

// The value at a dotted path of doc as text: "" when the path does not exist (or doc is not a
// document); an integer as its JSON text, exactly; any other number as its shortest plain text
// (1.0 -> "1", 1.50 -> "1.5"); a string as its content; true/false; null as ""; an object or an
// array as its compact JSON text. A path segment of digits also indexes an array.
std::string jsonPathText(const nlohmann::ordered_json& doc, std::string_view path);

// A server's 64-bit integer at path as decimal text, in each form a shell prints one: mongosh's
// JSON.stringify gives the driver's {"low", "high", "unsigned"} object (low and high are the
// two 32-bit halves, so "low" alone wraps at 2^31), extended JSON {"$numberLong": "..."}, the
// legacy shell's {"floatApprox", "top", "bottom"}, or a plain integer. An object with "low" and
// no "high" gives its "low". "" when the path holds none of these.
std::string mongoInt64Text(const nlohmann::ordered_json& doc, std::string_view path);

// The figures a pass takes from one server status, as texts ("" when absent).
struct MongoStatusFigures {
  std::string ConnCurrent, ConnActive, ActiveSess, Memory;
  // insert, query, update, delete, getmore, command: the whole 64-bit values.
  std::array<std::string, 6> Counters{};
};

// The six counters, in storage order.
inline constexpr std::array<std::string_view, 6> kMongoCounterPaths{
    "opcounters.insert", "opcounters.query",   "opcounters.update",
    "opcounters.delete", "opcounters.getmore", "opcounters.command"};

// Output that is not one JSON value gives every figure empty.
MongoStatusFigures readMongoStatusFigures(std::string_view output);

}  // namespace corvanel
