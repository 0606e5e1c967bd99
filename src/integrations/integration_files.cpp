// Readers and writers of the integrations' config and storage files over the shared key=value
// code of the main configuration file.
#include "integrations/integration_files.h"

#include <sys/stat.h>

#include "base/kv_file.h"
#include "base/settings.h"
#include "integrations/storage_holding.h"

namespace corvanel {
namespace {

// The file's lines, or why they cannot be written (checked before anything is touched).
Result<KeyValues> fieldLines(const std::string& path, const IntegrationFile& file,
                             const FieldValues& values) {
  if (values.size() != file.keys.size()) {
    return fail("write " + path + ": " + std::to_string(values.size()) + " values for " +
                std::to_string(file.keys.size()) + " fields");
  }
  KeyValues lines;
  lines.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto problem = keyValueWriteProblem(file.keys[i], values[i], file.maxLine);
        !problem.empty()) {
      return fail(std::move(problem));
    }
    lines.emplace_back(std::string(file.keys[i]), values[i]);
  }
  return lines;
}

Status writeFields(const std::string& path, const IntegrationFile& file, const FieldValues& values,
                   mode_t mode) {
  auto lines = fieldLines(path, file, values);
  if (!lines) return std::unexpected(lines.error());
  return writeKeyValueFileAtomic(path, *lines, mode, file.maxLine);
}

// The declared fields picked out of what the file set.
FieldValues inDeclaredOrder(const IntegrationFile& file, const FieldMap& fields) {
  // The result has one entry per declared key, whatever the file held, so callers may index it by
  // key position. Keys the record doesn't declare are dropped.
  FieldValues values;
  values.reserve(file.keys.size());
  for (const std::string_view key : file.keys) {
    const auto it = fields.find(keyToFieldName(key));
    values.push_back(it == fields.end() ? std::string() : it->second);
  }
  return values;
}

// False for any failure of stat, not just an absent file: a directory that may not be searched or
// a dangling symbolic link gives the same answer.
bool statusReadable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Plain concatenation: integrationsPath has to end in "/" already, or the directory name runs into
// "integrations/".
std::string integrationConfigPath(std::string_view fileName) {
  return settings().integrationsPath + "integrations/" + std::string(fileName);
}

std::string integrationStoragePath(std::string_view fileName) {
  return settings().localStoragePath + std::string(fileName);
}

Result<FieldMap> readIntegrationFields(const std::string& path, const KeyValueReadRules& rules) {
  if (!statusReadable(path)) return fail("missing", ErrorKind::Missing);
  Error closeFailure;
  auto pairs = readKeyValueFile(path, &closeFailure, rules);
  if (!pairs) return std::unexpected(pairs.error());
  if (!closeFailure.message.empty()) return std::unexpected(closeFailure);
  FieldMap fields;
  // Later lines win.
  for (auto& [field, value] : *pairs) fields[field] = std::move(value);
  return fields;
}

Result<FieldValues> readIntegrationConfig(const IntegrationFile& file) {
  auto fields = readIntegrationFields(integrationConfigPath(file.fileName));
  if (!fields) return std::unexpected(fields.error());
  return inDeclaredOrder(file, *fields);
}

Status writeIntegrationConfig(const IntegrationFile& file, const FieldValues& values) {
  // Owner-only access, unlike the 0644 of storage files.
  return writeFields(integrationConfigPath(file.fileName), file, values, 0600);
}

Status writeIntegrationStorage(const IntegrationFile& file, const FieldValues& values) {
  const std::string path = integrationStoragePath(file.fileName);
  auto lines = fieldLines(path, file, values);
  if (!lines) return std::unexpected(lines.error());
  // The directory is made when missing (a setup right after `register` comes before any agent
  // run has made it); the daemon may only hold the lines.
  return storeStorageLines(path, std::move(*lines), 0644, file.maxLine);
}

Result<std::string> readEnabledConfig(std::string_view fileName) {
  auto values = readIntegrationConfig({fileName, kEnabledKeys});
  if (!values) return std::unexpected(values.error());
  // at(0) can't throw here: the single declared key guarantees one value, "" if the file lacks it.
  return values->at(0);
}

StorageRead readIntegrationStorage(const IntegrationFile& file, const FieldValues& initial,
                                   MissingStorage variant) {
  const std::string path = integrationStoragePath(file.fileName);
  // The running daemon's newest baseline, which the file on disk may not have yet.
  if (auto held = heldStorageLines(path); held && held->size() == file.keys.size()) {
    FieldValues values;
    for (std::size_t i = 0; i < held->size() && (*held)[i].first == file.keys[i]; ++i) {
      values.push_back(std::move((*held)[i].second));
    }
    if (values.size() == file.keys.size()) return {std::move(values), std::nullopt};
  }
  if (!statusReadable(path)) {
    if (Status written = writeIntegrationStorage(file, initial); !written) {
      return {{}, Error{"could not update storage file: " + written.error().message}};
    }
    if (variant == MissingStorage::ReportMissing)
      return {initial, Error{"missing", ErrorKind::Missing}};
    return {initial, std::nullopt};
  }
  // The agent writes its storage files itself and nothing in them is run or connected to, so
  // only their kind and size are checked; a stored response makes them larger than a config.
  auto fields = readIntegrationFields(
      path, {.maxLine = file.maxLine, .maxBytes = kMaxStorageFileBytes, .trustedOnly = false});
  if (!fields) return {{}, fields.error()};
  return {inDeclaredOrder(file, *fields), std::nullopt};
}

}  // namespace corvanel
