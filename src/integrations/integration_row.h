// The row type every integration's folder fills: what the menus, the pass and the setup need to
// know of one integration. It sits below the folders; the table that lists the rows
// (registry.h) sits above them.
#pragma once

#include <any>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "integrations/integration_files.h"
#include "integrations/privilege_check.h"
#include "stats/collection_context.h"

namespace corvanel {

// An integration's config as the pass and `check` carry it: the typed struct its reader filled,
// handed back only to the same row's functions, which know its type.
using IntegrationConfig = std::any;

// What a connection test reports: whether it passed and its line (what setup prints; for a
// failed quick test, why, which `status` shows).
struct TestOutcome {
  bool ok = false;
  std::string message;
  bool operator==(const TestOutcome&) const = default;
};

// How the pass decides that the software exists on this host.
enum class Presence {
  Always,
  CommandFound,    // any of `names` is an executable on the search path
  SoftwareListed,  // any of `names` is in the pass's installed-software list
  Probe,           // `probe` says so
};

// What an integration's own code knows of it, with its types: Config is the struct its config
// file's reader fills, Record the payload record its collector returns. A row binds them with
// `bindUnit`; a field of the wrong type does not compile.
template <class Config, class Record>
struct IntegrationParts {
  using ConfigType = Config;
  using RecordType = Record;
  // The config file's reader: the struct, or "missing" (kind Missing) when the file is not
  // there, otherwise the reader's own failure.
  Result<Config> (*read)() = nullptr;
  // Whether the integration counts as set up with this config; nullptr: once the file is read.
  bool (*configured)(const Config&) = nullptr;
  // The quick test before each pass; nullptr where this build has none (it then counts as
  // failed) unless the row says hasNoTest.
  TestOutcome (*quickTest)(const CollectionContext&, const Config&) = nullptr;
  // One pass's record; nullptr leaves it at its empty value.
  Record (*collect)(const CollectionContext&, const Config&) = nullptr;
  // What the account lacks for the collector (setup and `check` print it after a passed test);
  // nullptr for integrations without accounts.
  PrivilegeCheck (*privileges)(const CollectionContext&, const Config&) = nullptr;
};

// The configured rules most rows share.
template <class Config>
bool uriSet(const Config& c) {
  return !c.Uri.empty();
}
template <class Config>
bool enabledIsTrue(const Config& c) {
  return c.Enabled == "true";
}

// An integration's parts with their types taken out, as the pass and `check` carry them: the
// config and the record travel as std::any between functions of the same row, which know the
// types again. Every function is set by bindUnit; a part the integration lacks is noticed when
// called (its Parts field is tested at run time: a sanitized build cannot fold a function
// pointer's comparison at compile time).
struct IntegrationUnit {
  // Fails with "no config reader" for parts without one (the table test forbids it).
  Result<std::any> (*readConfig)() = nullptr;
  bool (*configured)(const std::any& config) = nullptr;
  bool (*hasQuickTest)() = nullptr;
  // Failed without a line when the parts have none.
  TestOutcome (*quickTest)(const CollectionContext&, const std::any& config) = nullptr;
  // An empty std::any when the parts have no collector.
  std::any (*collect)(const CollectionContext&, const std::any& config) = nullptr;
  std::optional<PrivilegeCheck> (*privileges)(const CollectionContext&,
                                              const std::any& config) = nullptr;
  // The type of the record collect returns (the table checks it against the payload's member).
  const std::type_info& (*recordType)() = nullptr;
};

template <const auto& Parts>
constexpr IntegrationUnit bindUnit() {
  using Config = typename std::remove_cvref_t<decltype(Parts)>::ConfigType;
  using Record = typename std::remove_cvref_t<decltype(Parts)>::RecordType;
  IntegrationUnit u;
  u.readConfig = [] -> Result<std::any> {
    if (Parts.read == nullptr) return fail("no config reader");
    auto c = Parts.read();
    if (!c) return std::unexpected(c.error());
    return std::any(std::move(*c));
  };
  u.configured = [](const std::any& c) {
    return Parts.configured == nullptr || Parts.configured(std::any_cast<const Config&>(c));
  };
  u.hasQuickTest = [] { return Parts.quickTest != nullptr; };
  u.quickTest = [](const CollectionContext& ctx, const std::any& c) {
    if (Parts.quickTest == nullptr) return TestOutcome{false, ""};
    return Parts.quickTest(ctx, std::any_cast<const Config&>(c));
  };
  u.collect = [](const CollectionContext& ctx, const std::any& c) {
    if (Parts.collect == nullptr) return std::any();
    return std::any(Parts.collect(ctx, std::any_cast<const Config&>(c)));
  };
  u.privileges = [](const CollectionContext& ctx,
                    const std::any& c) -> std::optional<PrivilegeCheck> {
    if (Parts.privileges == nullptr) return std::nullopt;
    return Parts.privileges(ctx, std::any_cast<const Config&>(c));
  };
  u.recordType = [] -> const std::type_info& { return typeid(Record); };
  return u;
}

struct IntegrationRow {
  // Its entry's name in "integrations_status".
  std::string_view statusName{};
  // Its number in the menus (1 to 16); 0 for a row the menus do not show.
  int menuNumber = 0;
  std::string_view menuLabel{};
  // The name in the line printed when this build has no setup for the row.
  std::string_view shortName{};
  // Its config file: name and keys (the reader's and writer's, and the documented ones).
  IntegrationFile configFile{};
  Presence presence = Presence::Always;
  std::array<std::string_view, 3> names{};
  bool (*probe)(const CollectionContext&) = nullptr;
  // Its typed parts (bindUnit): config reader, configured rule, quick test, collector and
  // privilege check. They, and the probe, reach the host (commands, files, pages, clocks) only
  // through the context they are given.
  IntegrationUnit unit{};
  // Whether being configured is enough, with no quick test before the collector.
  bool hasNoTest = false;
  // The setup dialogue of `integrate`: true when the integration was set up; nullptr where this
  // build has none yet.
  bool (*setup)(const CollectionContext&) = nullptr;
  // What to add on the server side before setup: the "## On the server" section of the folder's
  // README.md, embedded at build time (integrations/server_hints.h); "" for a row the menus do
  // not show.
  std::string_view serverHint{};
};

// The row's config file through its reader: the typed config, or "missing" (kind Missing) when
// it is not set up, or the reader's failure ("open <path>: <reason>", ...).
[[nodiscard]] Result<IntegrationConfig> readRowConfig(const IntegrationRow& row);

// The row's quick test with config: passed when the row needs none, failed without a line when
// this build has none.
TestOutcome runQuickTest(const IntegrationRow& row, const CollectionContext& ctx,
                         const IntegrationConfig& config);

// Whether the row counts as set up with this config.
bool integrationConfigured(const IntegrationRow& row, const IntegrationConfig& config);

// What the row's account lacks, for the rows that check it (mysql, postgresql, rabbitmq, mongodb);
// nullopt for the others. Bounded by the integration's own connection time limits; meant to run
// after its connection test passed.
std::optional<PrivilegeCheck> rowPrivileges(const IntegrationRow& row, const CollectionContext& ctx,
                                            const IntegrationConfig& config);

}  // namespace corvanel
