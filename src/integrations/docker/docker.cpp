// The Docker collector's commands and the decoding of their output.
#include "integrations/docker/docker.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/console.h"
#include "base/functions.h"
#include "base/json.h"
#include "base/send_data_log.h"
#include "base/text_lines.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

using nlohmann::ordered_json;

// Runs the docker client and turns its JSON output into one Docker record. The verbose disk usage
// document supplies images, containers and volumes, and a separate stats listing is joined to the
// containers by short id; the usage summary and the networks come from two further listings.
// Decoding works on plain text, apart from running the commands. A failure is reported under the
// Docker type id and leaves its own part of the record unset or unfilled, while the remaining
// commands still run.
void report(const std::string& message) { reportFailure(message, kTypeIdDocker); }

// The last member named key, exactly or in another letter case; nullptr when none.
const ordered_json* findMember(const ordered_json& obj, std::string_view key) {
  // The result points into obj, so it may be used only while that document lives unchanged.
  const ordered_json* found = nullptr;
  for (const auto& [name, value] : obj.items()) {
    if (equalsIgnoringAsciiCase(name, key)) found = &value;
  }
  return found;
}

// Removes every '"' at both ends.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// An object whose members are all texts, with lower-cased names (a later name wins).
using LowerMap = std::map<std::string, std::string>;
// The input map is walked in byte order, where capitals sort before small letters: given both "ID"
// and "id", the value of "id" is the one kept.
LowerMap lowerNames(const std::map<std::string, std::string>& in) {
  LowerMap out;
  for (const auto& [k, v] : in) out[asciiLower(k)] = v;
  return out;
}
// An absent member reads as an empty text, so callers cannot tell it from one that was printed
// empty.
std::string get(const LowerMap& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The prefix goes before the cut, or only 5 digits would remain of the 12 characters. For example,
// "sha256:0123456789abcdef" becomes "0123456789ab". After an erase the search resumes at the same
// position, because the rest has moved left.
std::string shortId(std::string id) {
  for (auto at = id.find("sha256:"); at != std::string::npos; at = id.find("sha256:", at)) {
    id.erase(at, 7);
  }
  if (id.size() > 12) id.resize(12);
  return id;
}

// A list member of the verbose document: an array of all-text objects (null: none).
Result<std::vector<std::map<std::string, std::string>>> decodeObjectList(const ordered_json& doc,
                                                                         std::string_view key) {
  std::vector<std::map<std::string, std::string>> out;
  const ordered_json* list = findMember(doc, key);
  // An absent list and a null one both give an empty result; another kind that is not an array is
  // an error.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return fail("json: cannot unmarshal " + jsonKindName(*list) + " into field \"" +
                std::string(key) + "\" of type list");
  }
  for (const auto& item : *list) {
    auto m = decodeStringMap(item);
    // One item that does not decode fails the whole list, unlike the line listings, which skip
    // only the bad line.
    if (!m) return std::unexpected(m.error());
    out.push_back(lowerNames(*m));
  }
  return out;
}

// Stops at the first member that fails; targets earlier in the list have been written by then, so
// a caller has to check the status before using them.
Status decodeTexts(const ordered_json& obj,
                   std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  for (const auto& [key, out] : members) {
    if (Status st = decodeMember(obj, key, *out); !st) return st;
  }
  return {};
}

// How a value of any JSON kind reads as text: a text unchanged, a number in its shortest
// decimal form, absent or null as "<nil>".
std::string anyText(const ordered_json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // reading those as signed would turn numbers above the signed range negative.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) {
    char buf[64];
    // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot
    // run out of room and ec needs no check.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v->get<double>());
    return std::string(buf, end);
  }
  return v->dump();
}

// A size of any JSON kind: a text through the human-readable rule, a number truncated (0 when it
// does not fit an unsigned 64-bit value), anything else 0.
std::uint64_t anySize(const ordered_json* v) {
  if (v == nullptr) return 0;
  if (v->is_string()) return sizeHumanReadableToBytes(v->get<std::string>());
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i > 0 ? static_cast<std::uint64_t>(i) : 0;
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // The negated comparison also catches NaN, which fails every ordering test. The upper bound is
    // 2^64, the first value that no longer fits; converting it or anything larger would be
    // undefined. 1536.9 passes as 1536.
    if (!(d >= 0) || d >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

// Takes args by value so that the format option can be appended to the caller's list before the
// run.
Result<std::string> runDocker(const CollectionContext& ctx, std::vector<std::string> args) {
  args.emplace_back(kDockerFormat);
  return ctx.run("docker", args);
}

// Decodes every non-blank line of a listing as one JSON object (surrounding quotes removed,
// and surrounding white space first when trimBlanks) and hands it to take; the decoding failures
// of single lines are collected and the line skipped.
template <class Take>
void forEachJsonLine(std::string_view output, bool trimBlanks, std::vector<std::string>& failures,
                     Take&& take) {
  for (const std::string_view raw : splitLines(output)) {
    if (trimSpace(raw).empty()) continue;
    // A JSON object starts and ends with a brace, so trimming quotes cannot remove one of its own.
    // Without trimBlanks, a blank at either end shields the quote behind it from removal.
    auto obj = parseJsonObject(trimQuotes(trimBlanks ? trimSpace(raw) : raw));
    // take runs only on a parsed object, and its own failure is collected in the same way as a
    // parse failure.
    Status st = obj ? take(*obj) : Status(std::unexpected(obj.error()));
    if (!st) failures.push_back(st.error().message);
  }
}

// Runs one listing command and parses its output; a failed run or failed lines are reported.
template <class Parse>
auto runListing(const CollectionContext& ctx, std::vector<std::string> args, Parse&& parse)
    -> std::optional<decltype(parse(std::string_view(),
                                    std::declval<std::vector<std::string>&>()))> {
  // An empty optional means that the command failed; a command that ran but listed nothing gives
  // an empty container instead.
  auto out = runDocker(ctx, std::move(args));
  if (!out) {
    report(out.error().message);
    return std::nullopt;
  }
  std::vector<std::string> failures;
  auto parsed = parse(*out, failures);
  // Each bad line is reported separately, and the entries decoded from the other lines are still
  // returned.
  for (const auto& f : failures) report(f);
  return parsed;
}

}  // namespace

Result<DockerConfig> parseDockerConfigFile() {
  auto enabled = readEnabledConfig(dockerIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return DockerConfig{std::move(*enabled)};
}

bool dockerExists(const CollectionContext& ctx) { return ctx.commandFound("docker"); }

// Passes as soon as the command is found; whether the daemon answers shows only when a collection
// runs.
TestOutcome testDockerConnection(const CollectionContext& ctx) {
  if (dockerExists(ctx)) return {true, ""};
  return {false, "docker command does not exists on your server"};
}

// Makes the keys of the container map: "web.1" becomes "web1", while "-" and "_" stay.
std::string cleanContainerName(std::string_view name) {
  static constexpr std::string_view kDeleted = ",.%@!#$^&*()+={}\"':;~";
  std::string out;
  for (const char c : name) {
    if (kDeleted.find(c) == std::string_view::npos) out += c;
  }
  return out;
}

Result<dockerCommandData> decodeDockerCommandData(std::string_view output) {
  // The client ends its output with a line end after the closing quote.
  auto doc = parseJsonObject(trimQuotes(trimSpace(output)));
  if (!doc) return std::unexpected(doc.error());
  dockerCommandData data;
  for (const auto& [key, out] :
       {std::pair{"Images", &data.Images}, std::pair{"Containers", &data.Containers},
        std::pair{"Volumes", &data.Volumes}, std::pair{"BuildCache", &data.BuildCache}}) {
    auto list = decodeObjectList(*doc, key);
    // All four lists must decode; a failure in one discards those already read.
    if (!list) return std::unexpected(list.error());
    *out = std::move(*list);
  }
  return data;
}

// Pure assembly from decoded data, with no command run. The lists are created even when they stay
// empty, which sets a host without images or volumes apart from a failed query, where they remain
// unset.
DockerData buildDockerData(const dockerCommandData& data,
                           const std::map<std::string, dockerCommandStat>& stats) {
  const auto& images = data.Images;
  const auto& containers = data.Containers;
  const auto& volumes = data.Volumes;
  DockerData d;
  d.images.emplace();
  for (const auto& m : images) {
    DockerImage i;
    i.Id = shortId(get(m, "id"));
    i.Size = sizeHumanReadableToBytes(get(m, "size"));
    i.Tag = get(m, "tag");
    i.Repository = get(m, "repository");
    i.CreatedSince = get(m, "createdsince");
    i.SharedSize = get(m, "sharedsize");
    i.UniqueSize = get(m, "uniquesize");
    i.Containers = get(m, "containers");
    d.images->push_back(std::move(i));
  }
  d.containers.emplace();
  d.containersMap.emplace();
  for (const auto& m : containers) {
    DockerContainer c;
    c.Id = shortId(get(m, "id"));
    c.Size = sizeHumanReadableToBytes(get(m, "size"));
    c.Image = get(m, "image");
    c.Command = get(m, "command");
    c.RunningFor = get(m, "runningfor");
    c.Status = get(m, "status");
    c.Ports = get(m, "ports");
    c.Name = get(m, "names");
    // The blank after "Up" is part of the test: "Up 3 hours" counts, "Exited (0) 2 days ago" does
    // not.
    if (c.Status.size() > 2 && c.Status.starts_with("Up ")) ++d.upContainers;
    // The shortened id is compared with the whole stats key, so both sides need the 12-character
    // form. A container without a stats entry keeps the default texts.
    if (const auto s = stats.find(c.Id); s != stats.end()) {
      c.CpuPercent = s->second.CPUPerc;
      c.MemoryPercent = s->second.MemPerc;
      c.BlockIo = s->second.BlockIO;
      c.NetIo = s->second.NetIO;
    }
    (*d.containersMap)[cleanContainerName(c.Name)] = c;
    // This move empties c, so it has to follow the copy into the map. When two names clean to the
    // same key, the map holds the later container and the list holds both.
    d.containers->push_back(std::move(c));
  }
  d.volumes.emplace();
  for (const auto& m : volumes) {
    DockerVolume v;
    v.Driver = get(m, "driver");
    v.Name = get(m, "name");
    v.Links = get(m, "links");
    v.Size = sizeHumanReadableToBytes(get(m, "size"));
    d.volumes->push_back(std::move(v));
  }
  return d;
}

std::map<std::string, dockerCommandStat> parseDockerStats(std::string_view output,
                                                          std::vector<std::string>& failures) {
  std::map<std::string, dockerCommandStat> out;
  forEachJsonLine(output, true, failures, [&](const ordered_json& obj) -> Status {
    dockerCommandStat s;
    Status st = decodeTexts(obj, {{"BlockIO", &s.BlockIO},
                                  {"CPUPerc", &s.CPUPerc},
                                  {"Container", &s.Container},
                                  {"ID", &s.ID},
                                  {"MemPerc", &s.MemPerc},
                                  {"MemUsage", &s.MemUsage},
                                  {"Name", &s.Name},
                                  {"NetIO", &s.NetIO},
                                  {"PIDs", &s.PIDs}});
    // std::move is only a cast here, so s.ID is still intact when it is used as the key. A line
    // without an ID is passed over without a failure, and a repeated ID replaces the earlier
    // entry.
    if (st && !s.ID.empty()) out[s.ID] = std::move(s);
    return st;
  });
  return out;
}

std::vector<DockerDiskUsage> parseDockerDiskUsage(std::string_view output,
                                                  std::vector<std::string>& failures) {
  std::vector<DockerDiskUsage> out;
  forEachJsonLine(output, false, failures, [&](const ordered_json& obj) -> Status {
    DockerDiskUsage u;
    std::string type;
    Status st = decodeTexts(obj, {{"TotalCount", &u.TotalCount}, {"Type", &type}});
    if (!st) return st;
    // Makes the type usable as a key: "Local Volumes" becomes "local_volumes".
    u.Type = asciiLower(type);
    std::ranges::replace(u.Type, ' ', '_');
    u.ActiveCount = anyText(findMember(obj, "Active"));
    u.Size = anySize(findMember(obj, "Size"));
    // Rows whose size is zero, absent or of an unusable kind are left out without counting as
    // failures.
    if (u.Size > 0) out.push_back(std::move(u));
    return {};
  });
  return out;
}

std::vector<DockerNetwork> parseDockerNetworks(std::string_view output,
                                               std::vector<std::string>& failures) {
  std::vector<DockerNetwork> out;
  forEachJsonLine(output, true, failures, [&](const ordered_json& obj) -> Status {
    // These three are decoded only for their check: a value that fails to decode rejects the line,
    // and a good one is dropped.
    std::string createdAt, ipv6, labels;
    DockerNetwork n;
    Status st = decodeTexts(obj, {{"CreatedAt", &createdAt},
                                  {"Driver", &n.Driver},
                                  {"ID", &n.Id},
                                  {"IPv6", &ipv6},
                                  {"Labels", &labels},
                                  {"Name", &n.Name},
                                  {"Scope", &n.Scope}});
    if (st && !n.Id.empty()) out.push_back(std::move(n));
    return st;
  });
  return out;
}

// --no-stream makes the client print one sample and exit; otherwise it would keep refreshing and
// the run would not end by itself. On failure the empty map lets the containers be listed without
// usage figures.
std::map<std::string, dockerCommandStat> dockerStat(const CollectionContext& ctx) {
  return runListing(ctx, {"stats", "--no-stream"}, parseDockerStats)
      .value_or(std::map<std::string, dockerCommandStat>{});
}

DockerData dockerData(const CollectionContext& ctx) {
  auto out = runDocker(ctx, {"system", "df", "-v"});
  if (!out) {
    report(out.error().message);
    return {};
  }
  auto data = decodeDockerCommandData(*out);
  if (!data) {
    report(data.error().message);
    return {};
  }
  // Stats are queried only once the document has decoded, since they serve only to fill in its
  // containers.
  return buildDockerData(*data, dockerStat(ctx));
}

List<DockerDiskUsage> dockerDiskUsage(const CollectionContext& ctx) {
  return runListing(ctx, {"system", "df"}, parseDockerDiskUsage);
}

List<DockerNetwork> dockerNetwork(const CollectionContext& ctx) {
  return runListing(ctx, {"network", "ls"}, parseDockerNetworks);
}

// Runs up to four docker commands one after another. If the first fails, images, containers and
// volumes stay unset, but usage and networks are still collected.
Docker getDockerStatistics(const CollectionContext& ctx, const DockerConfig& /*config*/) {
  Docker d;
  DockerData data = dockerData(ctx);
  d.DiskUsages = dockerDiskUsage(ctx);
  d.Images = std::move(data.images);
  d.Containers = std::move(data.containers);
  d.ContainersMap = std::move(data.containersMap);
  d.UpContainersCount = data.upContainers;
  d.Volumes = std::move(data.volumes);
  d.Networks = dockerNetwork(ctx);
  d.Skip = false;
  return d;
}

}  // namespace corvanel
