// Key=value text files: the main configuration file and the integrations' config and storage
// files share this one reader (lenient: comments, free key spelling, unknown keys) and this one
// writer (strict: exactly the given lines, replaced atomically).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvanel {

// (field name, value) pairs in file order, or (key, value) pairs for the writer.
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Longest line the reader takes, without its "\n" (a "\r" before it counts). A longer line ends
// the reading as if the file ended there.
inline constexpr std::size_t kMaxKeyValueLine = 65535;

// A file key as written by hand ("node_url", "NODE_URL", "node-url", "nodeURL") turned into the
// field name it sets ("NodeUrl"). Letters and digits are kept, every other byte is dropped; the
// first letter and a letter right after a digit or one of "_", " ", "-", "." are upper-cased;
// a capital right after a capital of the key is lower-cased ("uID" gives "UId").
std::string keyToFieldName(std::string_view key);

// A field name turned into its file key: lower snake case, a "_" where a lower-case letter or a
// digit is followed by a capital ("NodeUrl" gives "node_url", "LogFile" gives "log_file").
std::string fieldNameToKey(std::string_view field);

// Parses a file's text into (field name, value) pairs in line order; later pairs are meant to
// overwrite earlier ones. Lines are trimmed of Unicode white space; lines without "=", lines
// starting with "#" and what follows a "#" are ignored; the value is the text between the first
// and the second "=", untouched. Never fails: malformed lines are skipped.
KeyValues parseKeyValueText(std::string_view text);

// Largest configuration file read (the main one and the integrations'): a few short lines are
// expected, and a file that is no configuration must not fill memory.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;
// Largest storage file read: its longest line may be a whole stored response (16 MiB, the cap
// on a response body), plus room for its few other lines.
inline constexpr std::size_t kMaxStorageFileBytes = std::size_t{17} << 20;

// What readKeyValueFile accepts. The defaults are those of a configuration file.
struct KeyValueReadRules {
  // Replaces kMaxKeyValueLine for files that keep a longer value on one line (a stored tree).
  std::size_t maxLine = kMaxKeyValueLine;
  // A larger file is refused whole.
  std::size_t maxBytes = kMaxConfigFileBytes;
  // The file must pass checkTrustedFile: its content decides what a root agent runs, where it
  // connects and where it writes.
  bool trustedOnly = true;
};

// Reads and parses the file at path. Fails when it cannot be opened ("open <path>: <reason>"),
// and refuses, without reading, a symbolic link, anything but a regular file (a FIFO never
// blocks), a file larger than rules.maxBytes ("read <path>: refused, larger than N bytes") and,
// with rules.trustedOnly, a file checkTrustedFile refuses. A read error after that ends the
// reading quietly with the complete lines read so far. A failure to close is stored in
// *closeFailure when given, and otherwise logged as a verbose line.
Result<KeyValues> readKeyValueFile(const std::string& path, Error* closeFailure = nullptr,
                                   const KeyValueReadRules& rules = {});

// Why the reader could not give (key, value) back unchanged, or "" when it can. The text names
// the key and never the value, which may be a secret.
std::string keyValueWriteProblem(std::string_view key, std::string_view value,
                                 std::size_t maxLine = kMaxKeyValueLine);

// Replaces the file at path by one "key=value\n" line per pair, in order, with permissions mode.
// Refuses, before touching anything, a pair that would not read back unchanged (a value holding
// "=", "#", a line end, ending in white space, or a line too long). The new content is written to
// a temporary file in the same directory, synced and renamed over path, so readers and crashes
// see either the old or the new file. Any failure leaves the old file as it was, removes the
// temporary file and returns "<op> <path>: <reason>".
Status writeKeyValueFileAtomic(const std::string& path, const KeyValues& keyValues,
                               mode_t mode = 0600, std::size_t maxLine = kMaxKeyValueLine);

}  // namespace corvanel
