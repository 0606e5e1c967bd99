/*
 * Builds the record of paths, endpoint and run-loop timing that the process works with.
 * settingsFromEnvironment starts from the defaults in Settings and lays over them what its lookup
 * returns. It gives back a fresh record and leaves the one behind settings() alone, so a caller
 * must store the result there for it to count.
 */
#include "base/settings.h"

#include <cstdlib>
#include <string>

#include "base/numbers.h"

namespace corvanel {
namespace {

// Replaces scheme://HOST/... of url by host (host[:port]).
std::string withHost(std::string_view url, std::string_view host) {
  const std::size_t schemeEnd = url.find("://");
  // An empty host means no override: url comes back unchanged.
  if (schemeEnd == std::string_view::npos || host.empty()) return std::string(url);
  const std::size_t hostStart = schemeEnd + 3;
  std::size_t hostEnd = url.find('/', hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string out(url.substr(0, hostStart));
  out.append(host);
  out.append(url.substr(hostEnd));
  return out;
}

}  // namespace

Settings& settings() {
  static Settings s;
  return s;
}

EnvLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Settings settingsFromEnvironment(const EnvLookup& env) {
  Settings s;
  s.appEnv = env("corvanel_app_env").value_or("");
  s.devEnv = env("corvanel_dev_env").value_or("");
  // Set but empty counts as unset, so the public URL stays.
  if (auto core = env("corvanel_core_url"); core && !core->empty()) s.coreUrl = *core;

  const std::string devCoreHost = env(kDevCoreHostVariable).value_or("");
  // Order matters from here: each later block overwrites coreUrl, so docker beats localRemote,
  // which beats corvanel_core_url.
  if (s.appEnv == "dev" || s.appEnv == "localRemote") {
    const std::string home = env("CORVANEL_DEV_HOME").value_or("");
    s.coreUrl = withHost(kDevCoreUrl, devCoreHost);
    s.configFilePath = home + "/";
    s.integrationsPath = home + "/";
    s.pidFile = home + "/corvanel.pid";
    s.logFile = home + "/corvanel.log";
    s.localStoragePath = home + "/localstorage/";
    s.runtimePath = home + "/run/";
    // Unparsable, zero or negative values keep the default of 1000.
    if (const auto ms = parseI64(env(kDevSecondVariable).value_or("")); ms && *ms > 0) {
      s.agentSecondMs = *ms;
    }
  }
  if (s.appEnv == "localRemote") {
    s.coreUrl = withHost(kLocalRemoteCoreUrl, devCoreHost);
    s.configFile = "corvanel_remote_local.conf";
  }
  if (s.devEnv == "docker") {
    s.coreUrl = withHost(kDockerCoreUrl, devCoreHost);
    s.configFile = "corvanel_docker.conf";
  }
  // Joined last because the blocks above change both halves: localRemote with home /h gives
  // /h/corvanel_remote_local.conf.
  s.configFileStore = s.configFilePath + s.configFile;
  return s;
}

std::string generalReplace(std::string_view text) {
  static constexpr std::string_view kDeleted = "-,.%@!#$^&*()_+={}\"':;~";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "a-b.c" becomes "abc"; bytes of multi-byte UTF-8 characters stay, as the list is ASCII.
    if (kDeleted.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

}  // namespace corvanel
