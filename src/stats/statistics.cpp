// The collection pass. Host collectors first, in the order the document lists them; then one
// entry per integration: exists (a command on the search path or a name in the software list),
// config read and configured, quick test, collector. Failures never stop the pass: each collector
// records its own, and the pass hands all of them over in "log".
#include "stats/statistics.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "app/console.h"
#include "app/settings.h"
#include "integrations/integration_files.h"
#include "state/exec.h"
#include "state/kv_file.h"
#include "state/send_data_log.h"
#include "state/unicode.h"
#include "stats/disk_health.h"
#include "stats/docker.h"
#include "stats/host_collectors.h"
#include "stats/host_identity.h"
#include "stats/linux_netstat.h"

namespace corvanel {
namespace {

// Fills one Data record per pass: host readings first, then a walk over a table of integrations,
// then the drained failure log. Each table row gives its rules and functions as plain values, and
// passIntegration applies them in a fixed order, stopping early when the config is unreadable, not
// set up or the test fails. Presence is reported but does not stop a row. Path look-ups and the
// IIS commands go through one shared set of hooks, so replacing a hook changes what the whole pass
// sees. The software list has to be in Data before the integrations run, and the log has to be
// drained after them.
constexpr std::uint32_t kTypeIdIis = 1085;

// When an integration counts as set up, from the values of its config file.
enum class Configured { Always, EnabledIsTrue, UriNotEmpty };
// How `exists` is decided.
enum class Presence { Always, CommandFound, SoftwareListed, MongoShell, IisProbe };

// Rows of kPassEntries are initialised by position, so inserting or moving a field here shifts the
// values of every row. Two neighbours of compatible types would swap without a compile error.
struct PassEntry {
  std::string_view statusName;
  std::string_view configFile;
  // Decides only the Exists number. An integration that is not found still has its config read and
  // its test run.
  Presence presence;
  // Command names or software names for CommandFound / SoftwareListed.
  std::array<std::string_view, 3> names;
  Configured configured;
  // The integration's quick test; nullptr where this build has none yet (the test then counts
  // as failed), except for entries with hasNoTest (netstat: configured is enough).
  bool (*quickTest)(const IntegrationConfig&);
  // Looked at before quickTest, so a row with true here passes even though its quickTest is
  // nullptr.
  bool hasNoTest;
  // Fills the integration's record; nullptr leaves it at its empty value.
  void (*collect)(const IntegrationConfig&, Data&);
};

bool iisQuickTest(const IntegrationConfig&) { return testIisConnection(); }

// Returns the field as written, or "" when it is absent. The three integrations that use it are
// all EnabledIsTrue rows, so by the time their tests and collectors run the value is "true".
std::string enabledOf(const IntegrationConfig& config) {
  const auto it = config.find("Enabled");
  return it == config.end() ? std::string() : it->second;
}

// Only the first half of the returned pair is used, as the verdict.
bool dockerQuickTest(const IntegrationConfig&) { return testDockerConnection().first; }
void collectDocker(const IntegrationConfig& config, Data& data) {
  data.Docker = getDockerStatistics(enabledOf(config));
}

// Netstat has no quick test, so this runs as soon as the config says Enabled is "true".
void collectNetstat(const IntegrationConfig& config, Data& data) {
  data.Netstat = getNetstatStatistics(enabledOf(config));
}

bool diskHealthQuickTest(const IntegrationConfig& config) {
  return testDiskHealthConnection(enabledOf(config), false).first;
}
void collectDiskHealth(const IntegrationConfig& config, Data& data) {
  data.DiskHealth = getDiskHealthStatistics(enabledOf(config));
}

// In the order of "integrations_status".
constexpr std::array<PassEntry, 17> kPassEntries{{
    {"Docker",
     "docker_integration.conf",
     Presence::CommandFound,
     {"docker"},
     Configured::EnabledIsTrue,
     dockerQuickTest,
     false,
     collectDocker},
    {"Netstat",
     "netstat_integration.conf",
     Presence::Always,
     {},
     Configured::EnabledIsTrue,
     nullptr,
     true,
     collectNetstat},
    {"Mysql",
     "mysql_integration.conf",
     Presence::SoftwareListed,
     {"mysql", "mysqld", "mariadb"},
     Configured::Always,
     nullptr,
     false,
     nullptr},
    {"Nginx",
     "nginx_integration.conf",
     Presence::SoftwareListed,
     {"nginx"},
     Configured::UriNotEmpty,
     nullptr,
     false,
     nullptr},
    {"Apache",
     "apache_integration.conf",
     Presence::SoftwareListed,
     {"apache2"},
     Configured::UriNotEmpty,
     nullptr,
     false,
     nullptr},
    {"Supervisor",
     "supervisor_integration.conf",
     Presence::CommandFound,
     {"supervisorctl"},
     Configured::EnabledIsTrue,
     nullptr,
     false,
     nullptr},
    {"Fpm",
     "fpm_integration.conf",
     Presence::SoftwareListed,
     {"php-fpm"},
     Configured::UriNotEmpty,
     nullptr,
     false,
     nullptr},
    {"Redis",
     "redis_integration.conf",
     Presence::CommandFound,
     {"redis-cli"},
     Configured::Always,
     nullptr,
     false,
     nullptr},
    {"Keydb",
     "keydb_integration.conf",
     Presence::CommandFound,
     {"keydb-cli"},
     Configured::Always,
     nullptr,
     false,
     nullptr},
    {"Mongo",
     "mongo_integration.conf",
     Presence::MongoShell,
     {},
     Configured::Always,
     nullptr,
     false,
     nullptr},
    {"HAProxy",
     "haproxy_integration.conf",
     Presence::SoftwareListed,
     {"haproxy"},
     Configured::UriNotEmpty,
     nullptr,
     false,
     nullptr},
    {"Postgresql",
     "postgresql_integration.conf",
     Presence::SoftwareListed,
     {"postgres"},
     Configured::Always,
     nullptr,
     false,
     nullptr},
    // A Linux host has no IIS: the record is always sent empty, but probe and test still run.
    {"IIS",
     "iis_integration.conf",
     Presence::IisProbe,
     {},
     Configured::EnabledIsTrue,
     iisQuickTest,
     false,
     nullptr},
    {"Varnish",
     "varnish_integration.conf",
     Presence::SoftwareListed,
     {"varnish"},
     Configured::EnabledIsTrue,
     nullptr,
     false,
     nullptr},
    {"Disk_Health",
     "disk_health_integration.conf",
     Presence::CommandFound,
     {"smartctl"},
     Configured::EnabledIsTrue,
     diskHealthQuickTest,
     false,
     collectDiskHealth},
    {"RabbitMQ",
     "rabbitmq_integration.conf",
     Presence::SoftwareListed,
     {"rabbitmq"},
     Configured::UriNotEmpty,
     nullptr,
     false,
     nullptr},
    {"CouchDB",
     "couchdb_integration.conf",
     Presence::SoftwareListed,
     {"couchdb"},
     Configured::UriNotEmpty,
     nullptr,
     false,
     nullptr},
}};

// The order here is the order of the Select-Object list in testIisConnection. The views point at
// string literals and so stay valid for the whole run, but the vector itself is built at start-up:
// static initialisers in other source files must not rely on it.
const std::vector<std::string_view> kIisCounterNames{
    "AnonymousUsersPersec",
    "BytesReceivedPersec",
    "BytesSentPersec",
    "BytesTotalPersec",
    "Caption",
    "CGIRequestsPersec",
    "ConnectionAttemptsPersec",
    "CopyRequestsPersec",
    "CurrentAnonymousUsers",
    "CurrentBlockedAsyncIORequests",
    "Currentblockedbandwidthbytes",
    "CurrentCALcountforauthenticatedusers",
    "CurrentCALcountforSSLconnections",
    "CurrentCGIRequests",
    "CurrentConnections",
    "CurrentISAPIExtensionRequests",
    "CurrentNonAnonymousUsers",
    "DeleteRequestsPersec",
    "Description",
    "FilesPersec",
    "FilesReceivedPersec",
    "FilesSentPersec",
    "Frequency_Object",
    "Frequency_PerfTime",
    "Frequency_Sys100NS",
    "GetRequestsPersec",
    "HeadRequestsPersec",
    "ISAPIExtensionRequestsPersec",
    "LockedErrorsPersec",
    "LockRequestsPersec",
    "LogonAttemptsPersec",
    "MaximumAnonymousUsers",
    "MaximumCALcountforauthenticatedusers",
    "MaximumCALcountforSSLconnections",
    "MaximumCGIRequests",
    "MaximumConnections",
    "MaximumISAPIExtensionRequests",
    "MaximumNonAnonymousUsers",
    "MeasuredAsyncIOBandwidthUsage",
    "MkcolRequestsPersec",
    "MoveRequestsPersec",
    "Name",
    "NonAnonymousUsersPersec",
    "NotFoundErrorsPersec",
    "OptionsRequestsPersec",
    "OtherRequestMethodsPersec",
    "PostRequestsPersec",
    "PropfindRequestsPersec",
    "ProppatchRequestsPersec",
    "PutRequestsPersec",
    "SearchRequestsPersec",
    "ServiceUptime",
    "Timestamp_Object",
    "Timestamp_PerfTime",
    "Timestamp_Sys100NS",
    "TotalAllowedAsyncIORequests",
    "TotalAnonymousUsers",
    "TotalBlockedAsyncIORequests",
    "Totalblockedbandwidthbytes",
    "TotalBytesReceived",
    "TotalBytesSent",
    "TotalBytesTransferred",
    "TotalCGIRequests",
    "TotalConnectionAttemptsallinstances",
    "TotalCopyRequests",
    "TotalcountoffailedCALrequestsforauthenticatedusers",
    "TotalcountoffailedCALrequestsforSSLconnections",
    "TotalDeleteRequests",
    "TotalFilesReceived",
    "TotalFilesSent",
    "TotalFilesTransferred",
    "TotalGetRequests",
    "TotalHeadRequests",
    "TotalISAPIExtensionRequests",
    "TotalLockedErrors",
    "TotalLockRequests",
    "TotalLogonAttempts",
    "TotalMethodRequests",
    "TotalMethodRequestsPersec",
    "TotalMkcolRequests",
    "TotalMoveRequests",
    "TotalNonAnonymousUsers",
    "TotalNotFoundErrors",
    "TotalOptionsRequests",
    "TotalOtherRequestMethods",
    "TotalPostRequests",
    "TotalPropfindRequests",
    "TotalProppatchRequests",
    "TotalPutRequests",
    "TotalRejectedAsyncIORequests",
    "TotalSearchRequests",
    "TotalTraceRequests",
    "TotalUnlockRequests",
    "TraceRequestsPersec",
    "UnlockRequestsPersec",
    "PSComputerName",
};

// Builds a fresh set on each call, which lets resetCollectionHooks assign it over whatever a test
// has put in place. The look-up result is reduced to found or not found; the path itself is
// dropped.
CollectionHooks realHooks() {
  CollectionHooks h;
  h.commandFound = [](std::string_view name) { return lookPath(name).has_value(); };
  h.runCommand = [](std::string_view program, const std::vector<std::string>& args) {
    return executeCommand(program, args);
  };
  return h;
}

// Compares whole names exactly: "mysqld" in the list does not satisfy a search for "mysql", which
// is why a row can hold several names. A list that was never filled gives false, so without it the
// SoftwareListed rows all report 0.
bool softwareListed(const Data& data, std::string_view name) {
  if (!data.Softwares) return false;
  return std::ranges::find(*data.Softwares, name) != data.Softwares->end();
}

// A missing field and an empty one both come back as "", so isConfigured treats them alike. Using
// find also avoids operator[], which cannot be called on a const map.
std::string fieldOf(const IntegrationConfig& config, const std::string& field) {
  const auto it = config.find(field);
  return it == config.end() ? std::string() : it->second;
}

// The IIS probe: asks powershell whether the web-server feature is installed.
bool iisProbe() {
  const auto out = collectionHooks().runCommand(
      "powershell", {"/C",
                     "Write-Output $((Get-WindowsFeature -Name Web-Server -ErrorAction "
                     "SilentlyContinue) -ne $null).ToString().ToLower()"});
  // An error from the runner means no. For a run that succeeded, the output is trimmed first
  // because Write-Output ends it with a line break, which would make the comparison with "false"
  // miss.
  return out.has_value() && trimSpace(*out) != "false";
}

// Gives 1 or 0 as an integer, because the value goes into the payload as a number.
std::int64_t existsFlag(const PassEntry& e, const Data& data) {
  const CollectionHooks& hooks = collectionHooks();
  switch (e.presence) {
    case Presence::Always:
      return 1;
    // Reads only the first name, so further names in a CommandFound row would have no effect.
    case Presence::CommandFound:
      return hooks.commandFound(e.names[0]) ? 1 : 0;
    case Presence::SoftwareListed:
      // One match is enough. Mysql tries "mysql", "mysqld" and "mariadb" in turn; Nginx fills one
      // slot of three, and the two left empty are skipped so they are never searched for.
      for (std::string_view name : e.names) {
        if (!name.empty() && softwareListed(data, name)) return 1;
      }
      return 0;
    case Presence::MongoShell:
      // The older "mongo" shell is looked up only when "mongosh" is not found.
      return hooks.commandFound("mongosh") || hooks.commandFound("mongo") ? 1 : 0;
    case Presence::IisProbe:
      return iisProbe() ? 1 : 0;
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return 0;
}

// Called only with a config that was read, so Always still needs a readable file. The Enabled
// comparison is exact: "True" or "1" does not count as set up.
bool isConfigured(Configured rule, const IntegrationConfig& config) {
  switch (rule) {
    case Configured::Always:
      return true;
    case Configured::EnabledIsTrue:
      return fieldOf(config, "Enabled") == "true";
    case Configured::UriNotEmpty:
      return !fieldOf(config, "Uri").empty();
  }
  return false;
}

// Status fields start at 0 and are raised step by step, so an early return leaves the later ones
// at 0. With Enabled "true", Netstat ends as Exists 1, ConfigStatus 1, Status 1. Redis with a
// readable config ends with ConfigStatus 1 and Status 0, because it has neither a test nor
// hasNoTest.
IntegrationStatus passIntegration(const PassEntry& e, Data& data) {
  IntegrationStatus st;
  st.Name = std::string(e.statusName);
  st.Exists = existsFlag(e, data);
  const auto config = readIntegrationConfigFile(e.configFile);
  if (!config) {
    // Depends on the reader's exact text "missing". If that wording changed, an integration nobody
    // set up would be reported as 2, the value for a config that could not be read.
    st.ConfigStatus = config.error().message == "missing" ? 0 : 2;
    return st;
  }
  // ConfigStatus is still 0 here, so a file that exists but is not set up looks the same in the
  // payload as a missing file.
  if (!isConfigured(e.configured, *config)) return st;
  st.ConfigStatus = 1;
  // The order of the checks matters: hasNoTest settles the result without a call, and the nullptr
  // check guards the call that follows it.
  const bool passed = e.hasNoTest || (e.quickTest != nullptr && e.quickTest(*config));
  if (!passed) return st;
  // Set before the collector runs. Collectors return nothing, so a failure while collecting does
  // not take Status back to 0.
  st.Status = 1;
  if (e.collect != nullptr) e.collect(*config, data);
  return st;
}

}  // namespace

// The set is built on the first call and returned by reference, so a change to a member lasts for
// later passes until resetCollectionHooks is called.
CollectionHooks& collectionHooks() {
  static CollectionHooks hooks = realHooks();
  return hooks;
}

void resetCollectionHooks() { collectionHooks() = realHooks(); }

const std::vector<std::string_view>& iisCounterNames() { return kIisCounterNames; }

Result<IntegrationConfig> readIntegrationConfigFile(std::string_view fileName) {
  return readIntegrationFields(integrationConfigPath(fileName));
}

// Joins the counter names into one PowerShell pipeline. Only the success of the run matters; the
// JSON it prints is not parsed or kept.
bool testIisConnection() {
  std::string command =
      "Get-WmiObject Win32_PerfFormattedData_W3SVC_WebService -filter \"Name='_Total'\" | "
      "Select-Object ";
  for (std::size_t i = 0; i < kIisCounterNames.size(); ++i) {
    // Puts the separator before each name but the first, giving "AnonymousUsersPersec,
    // BytesReceivedPersec" with no trailing comma before the pipe.
    if (i > 0) command += ", ";
    command += kIisCounterNames[i];
  }
  command += " | ConvertTo-Json";
  const auto out = collectionHooks().runCommand("powershell", {"/C", command});
  if (out) return true;
  // collectIntegrations runs before getData drains the log, so this failure travels in the same
  // pass that met it.
  appendSendDataLog({kTypeIdIis, out.error().message});
  fmtPrintlnWithTimeVerbose(out.error().message);
  return false;
}

// Entries are gathered aside and moved in at the end, so calling this again replaces the earlier
// list instead of adding to it. Collectors write their own records straight into data along the
// way.
void collectIntegrations(Data& data) {
  std::vector<IntegrationStatus> entries;
  entries.reserve(kPassEntries.size());
  for (const PassEntry& e : kPassEntries) entries.push_back(passIntegration(e, data));
  data.IntegrationsStatus = std::move(entries);
}

Data getData() {
  Data data;
  data.Description.Cpu.ModelName = cpuModelName();
  data.Description.Cpu.Total = cpuCount();
  data.Description.Hostname = hostname();
  data.Description.Os = osInfo();
  data.Description.Uptime = uptime();
  data.Description.Timezone = timezone();
  data.Description.Type = osName();

  data.Statistics.CpuLoadAverage = cpuLoadAverage();
  data.Statistics.CpuUsage = cpuUsage();
  data.Statistics.MemoryUsage = memoryUsage();
  data.Statistics.DiskUsage = diskUsage();
  // One sampling window (first readings, one wait, second readings) serves all three.
  const ThroughputWindow window = sampleThroughput();
  data.Statistics.DiskIO = diskIO(window);
  data.Statistics.NestedDiskIO = nestedDiskIO(window);
  data.Statistics.Network = networkUsage(window);

  // One reading of every process serves both top-five lists and the full list.
  ProcessSnapshot processes = readProcesses();
  // Both calls read the same snapshot and fill different parts of data.Processes, so the two lists
  // describe the same moment.
  consumers("CPU", processes, data.Processes);
  consumers("Memory", processes, data.Processes);

  data.Ips = ipAddresses();
  data.Services = getServices();
  // Gives the snapshot away, so it has to stay after both consumers calls; processes must not be
  // read below this line.
  data.AllProcesses = getAllProcesses(std::move(processes));
  // Without "ps" the list stays unset instead of empty. It has to be filled before
  // collectIntegrations, which searches it.
  if (collectionHooks().commandFound("ps")) data.Softwares = detectCommonSoftwares();

  collectIntegrations(data);

  // Must stay last: a failure recorded after the drain would only go out with a later pass.
  data.Log = drainSendDataLog();
  return data;
}

}  // namespace corvanel
