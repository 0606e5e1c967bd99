// The Docker integration's config file and its collector: the container engine's disk usage,
// images, containers with their momentary resource use, volumes and networks, from four runs of
// the `docker` client through the pass's context (no shell, each under the runner's deadline).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "integrations/docker/record.h"
#include "integrations/integration_files.h"
#include "integrations/integration_row.h"

namespace corvanel {

inline constexpr std::uint32_t kTypeIdDocker = 1005;

inline constexpr std::string_view dockerIntegrationConfigFile = "docker_integration.conf";
inline constexpr IntegrationFile kDockerConfigFile{dockerIntegrationConfigFile, kEnabledKeys};

// The config file's fields: it has no settings, only the switch.
struct DockerConfig {
  std::string Enabled;
};

// The config, or "missing" (kind Missing) when the integration is not set up.
[[nodiscard]] Result<DockerConfig> parseDockerConfigFile();

// The client's format argument: the Go template in literal double quotes, so every line (or the
// whole verbose document) comes back wrapped in quotes.
inline constexpr std::string_view kDockerFormat = "--format=\"{{json .}}\"";

// One line of `docker stats --no-stream`.
struct dockerCommandStat {
  std::string BlockIO, CPUPerc, Container, ID, MemPerc, MemUsage, Name, NetIO, PIDs;
};

// Whether ctx finds an executable `docker` on the command search path.
bool dockerExists(const CollectionContext& ctx);

// (true, "") when the client is found, else (false, "docker command does not exists on your
// server").
TestOutcome testDockerConnection(const CollectionContext& ctx);

// What `docker system df -v` gives, in document order. Absent lists when the command or the
// document failed (already reported).
struct DockerData {
  List<DockerImage> images;
  List<DockerContainer> containers;
  Map<DockerContainer> containersMap;
  std::int64_t upContainers = 0;
  List<DockerVolume> volumes;
};

// The verbose disk-usage document: each list's objects with lower-cased member names.
struct dockerCommandData {
  std::vector<std::map<std::string, std::string>> Images, Containers, Volumes, BuildCache;
};

// Decoders of the client's output (pure; failures carry the decoding error's text).
[[nodiscard]] Result<dockerCommandData> decodeDockerCommandData(std::string_view output);
// Images, containers (with their stats line when there is one), the containers map and volumes.
DockerData buildDockerData(const dockerCommandData& data,
                           const std::map<std::string, dockerCommandStat>& stats);
// Stats lines by container id, and the failures of lines that did not decode.
std::map<std::string, dockerCommandStat> parseDockerStats(std::string_view output,
                                                          std::vector<std::string>& failures);
std::vector<DockerDiskUsage> parseDockerDiskUsage(std::string_view output,
                                                  std::vector<std::string>& failures);
std::vector<DockerNetwork> parseDockerNetworks(std::string_view output,
                                               std::vector<std::string>& failures);

// A container name without the characters the service's keys cannot hold ("web.1" -> "web1").
std::string cleanContainerName(std::string_view name);

// Each collector runs its command through ctx, reports failures (type 1005) and returns its part.
DockerData dockerData(const CollectionContext& ctx);
std::map<std::string, dockerCommandStat> dockerStat(const CollectionContext& ctx);
List<DockerDiskUsage> dockerDiskUsage(const CollectionContext& ctx);
List<DockerNetwork> dockerNetwork(const CollectionContext& ctx);

// The collector (the config is otherwise unused); "skip" is always false.
Docker getDockerStatistics(const CollectionContext& ctx, const DockerConfig& config);

}  // namespace corvanel
