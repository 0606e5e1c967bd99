// The process-wide settings: version, platform, file locations and the service endpoint. They
// get their values once at start-up (package initialisation, then the environment overrides);
// tests set them directly through settings().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanel {

// The project's version, from the build (CMakeLists.txt).
inline constexpr std::string_view kAgentVersion = CORVANEL_AGENT_VERSION;
inline constexpr std::string_view kWebDomain = "velmoria.com";
inline constexpr std::string_view kPublicCoreUrl = "https://api.velmoria.com/corvanel-api/v2/";
inline constexpr std::string_view kDevCoreUrl = "https://dev-api.velmoria.com/corvanel-api/v2/";
inline constexpr std::string_view kLocalRemoteCoreUrl = "http://localhost:8000/corvanel-api/v2/";
inline constexpr std::string_view kDockerCoreUrl =
    "http://host.docker.internal:8000/corvanel-api/v2/";
// Marks the process that `start -d` launched; its value must be exactly "1".
inline constexpr std::string_view kDaemonMarker = "_CORVANEL_DAEMON";
// Replaces host[:port] of whichever development core is selected (how tests reach a fake).
inline constexpr std::string_view kDevCoreHostVariable = "CORVANEL_DEV_CORE_HOST";
// Development environments only: how many milliseconds one of the run loop's seconds lasts, so a
// day of passes and posts can be watched in minutes (soaks, memory measurements).
inline constexpr std::string_view kDevSecondVariable = "CORVANEL_DEV_SECOND_MS";

// What the daemonising step needs; filled at start-up, extended by `start -d`.
struct DaemonContext {
  std::string pidFileName;
  unsigned pidFilePerm = 0644;
  std::string logFileName;
  unsigned logFilePerm = 0640;
  std::string workDir = "./";
  std::vector<std::string> args;
};

struct Settings {
  std::string agentVersion{kAgentVersion};
  std::string operatingSystem = "linux";
  int platform = 0;
  std::string appEnv;
  std::string devEnv;
  std::string coreUrl{kPublicCoreUrl};
  std::string configFilePath = "/etc/corvanel/";
  std::string configFile = "corvanel.conf";
  std::string integrationsPath = "/etc/corvanel/";
  std::string localStoragePath = "/var/corvanel/localstorage/";
  // State of the running agent that it rebuilds on every start (the status file, the post
  // counters): on tmpfs, so writing it every minute costs the disk nothing.
  std::string runtimePath = "/run/corvanel/";
  std::string logPath = "/var/log/corvanel/";
  std::string logFile = "/var/log/corvanel/corvanel.log";
  std::string pidFile = "/var/run/corvanel.pid";
  // configFilePath + configFile: the one place the main configuration file's name comes from.
  std::string configFileStore = "/etc/corvanel/corvanel.conf";
  DaemonContext cntxt;
  // Root of the process file system; host readers take it so tests can use fixture trees.
  std::string procRoot = "/proc";
  // Length of one of the run loop's seconds (shortened only in development environments).
  std::int64_t agentSecondMs = 1000;
};

// The one settings record of this process.
Settings& settings();

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup processEnvironment();

// Package initialisation and the environment overrides (start-up steps 1 to 4 and 9): returns
// the settings this process runs with. Pure apart from the lookup, so tests can feed any
// environment.
Settings settingsFromEnvironment(const EnvLookup& env);

// `generalReplaceMapper`: deletes the characters - , . % @ ! # $ ^ & * ( ) _ + = { } " ' : ; ~
std::string generalReplace(std::string_view text);

}  // namespace corvanel
