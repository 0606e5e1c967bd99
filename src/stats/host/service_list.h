// Pure parsing of what the external commands print: the service manager's unit list
// (`systemctl --type=service --no-pager -a --no-legend`) and the software search
// (`ps aux | grep -E '(nginx|...)'`), with the Unicode lower/title casing the unit list uses.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "stats/types.h"

namespace corvanel {

// Unicode lower case, one code point at a time (simple case mapping: "İ" -> "i").
std::string toLowerUnicode(std::string_view text);

// Upper-cases (title-cases: "ǆ" -> "ǅ") every letter that begins a word; nothing else changes.
// A word begins at the start and after white space or an ASCII character that is not a letter,
// a digit or "_"; other non-ASCII characters do not begin one. "nginx.service" ->
// "Nginx.Service", "a_b x2y" -> "A_b X2y".
std::string titleCase(std::string_view text);

// One Service per line with at least five tokens (runs of non-white-space, Unicode white space
// separating), "●" removed at both ends of the line first: name, load, active, status, then the
// rest joined by single blanks as the description; each lower- then title-cased. CR LF counts
// as LF. nullopt when no line qualifies.
List<Service> parseServices(std::string_view output);

// The programs searched for, in the order "softwares" lists them.
std::span<const std::string_view> softwareNames();

// The shell line that lists the processes mentioning any of them: what the pass's matching
// reproduces from its own reading; tests and benchmarks compare against it.
std::string softwareSearchCommand();

// The names, in table order, that appear in some non-blank line of the search output other
// than the lines of the search command itself (those carry the whole "a|b|..." text). Names
// match anywhere in a line, so "mysql" also matches "mysqld". nullopt when none matched.
List<std::string> matchSoftwares(std::string_view output);

}  // namespace corvanel
