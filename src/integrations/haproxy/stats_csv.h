// The load balancer's statistics page in CSV form: an RFC 4180 reader and the mapping of its rows
// into proxies and servers. Pure functions over the page's text; no I/O.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanel {

using CsvRecord = std::vector<std::string>;

// Reads text as CSV: fields split at ",", records at "\n" ("\r\n" counts as "\n", inside quotes
// too); a field that starts with a double quote is quoted and holds "" for a quote; blank lines
// are skipped; leading blanks are kept; no line is a comment. Fails on a bare quote inside an
// unquoted field, on a quoted field not closed properly, and on a record whose field count differs
// from the first one's ("record on line 3: wrong number of fields", ...).
[[nodiscard]] Result<std::vector<CsvRecord>> readCsv(std::string_view text);

// A header cell without the blanks and ASCII punctuation at its ends ("# pxname" -> "pxname",
// "check_status" unchanged, "-" -> "").
std::string cleanCsvHeaderName(std::string_view cell);

// proxy name -> server name -> column name -> cell text
using HaproxyProxies =
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

// The page's rows by their "pxname" and "svname" cells. The first record is the header; each later
// record maps every column whose cleaned name is not empty to its cell as is. Records without a
// "pxname" column are dropped; without an "svname" column the server name is "". A later row with
// the same proxy and server replaces the earlier one. Fails as readCsv does.
[[nodiscard]] Result<HaproxyProxies> parseHaproxyCsv(std::string_view body);

}  // namespace corvanel
