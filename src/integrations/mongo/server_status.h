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

// The figures a pass takes from one server status, as texts ("" when absent).
struct MongoStatusFigures {
  std::string ConnCurrent, ConnActive, ActiveSess, Memory;
  // insert, query, update, delete, getmore, command: each counter's member "low".
  std::array<std::string, 6> Counters{};
};

// The six counter paths, in storage order.
inline constexpr std::array<std::string_view, 6> kMongoCounterPaths{
    "opcounters.insert.low", "opcounters.query.low",   "opcounters.update.low",
    "opcounters.delete.low", "opcounters.getmore.low", "opcounters.command.low"};

// Output that is not one JSON value gives every figure empty.
MongoStatusFigures readMongoStatusFigures(std::string_view output);

}  // namespace corvanel
