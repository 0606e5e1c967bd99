// The integrations' config files (integrationsPath + "integrations/" + name) and storage files
// (localStoragePath + name): key=value lines, read leniently and written whole through a
// temporary file and a rename, so a crash or a full disk never leaves half a file behind.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/kv_file.h"

namespace corvanel {

// One integration file: its name and the keys of its record's fields in declared order.
struct IntegrationFile {
  std::string_view fileName;
  std::span<const std::string_view> keys;
  // Longest line read and written; longer for a file that keeps a whole JSON tree on one line.
  std::size_t maxLine = kMaxKeyValueLine;
};

// The single key of the on/off integrations' config records (their field `Enabled`).
inline constexpr std::string_view kEnabledKeys[] = {"enabled"};

// A record's field values in declared order (one per key of its IntegrationFile).
using FieldValues = std::vector<std::string>;

// Field name ("Uri", "LastUpdateTimestamp") to value, as a file sets them.
using FieldMap = std::map<std::string, std::string>;

std::string integrationConfigPath(std::string_view fileName);
std::string integrationStoragePath(std::string_view fileName);

// Reads the file at path into field names and values. Fails with exactly "missing" (kind
// Missing) when the file's status cannot be read, with "open <path>: <reason>" when it cannot be
// opened or is refused (see readKeyValueFile; the default rules are a config file's: owned by root
// or the agent's user, writable by no one else, at most 1 MiB) and with the close failure when
// closing fails. Malformed lines never fail the read.
[[nodiscard]] Result<FieldMap> readIntegrationFields(const std::string& path,
                                                     const KeyValueReadRules& rules = {});

// The config reader: the record's values in declared order ("" for a key the file lacks).
// Fails with "missing" when the integration is not set up, otherwise as readIntegrationFields.
[[nodiscard]] Result<FieldValues> readIntegrationConfig(const IntegrationFile& file);

// The config writer: one "key=value" line per field, mode 0600 (it may hold a password).
// Values the reader could not give back unchanged are refused before anything is touched.
[[nodiscard]] Status writeIntegrationConfig(const IntegrationFile& file, const FieldValues& values);

// The storage writer: as the config writer, mode 0644; creates the local-storage directory
// (0755) when it is missing.
[[nodiscard]] Status writeIntegrationStorage(const IntegrationFile& file,
                                             const FieldValues& values);

// The config file of an on/off integration: its `Enabled` value, or the reader's failure.
[[nodiscard]] Result<std::string> readEnabledConfig(std::string_view fileName);

// What a storage reader reports besides the initial values when it had to recreate the file.
enum class MissingStorage {
  ReportMissing,  // error "missing" (kind Missing): the pass has no usable baseline
  Proceed,        // no error: the pass goes on with the initial values
};

struct StorageRead {
  FieldValues values;
  std::optional<Error> error;
};

// The storage reader. A file whose status cannot be read is first written with `initial`; if
// that fails the values are empty and the error is "could not update storage file: <reason>",
// otherwise the values are `initial` with the error the variant names. An existing file reads
// like a config file (open and close failures passed on, values empty).
[[nodiscard]] StorageRead readIntegrationStorage(const IntegrationFile& file,
                                                 const FieldValues& initial,
                                                 MissingStorage variant);

}  // namespace corvanel
