#include "integrations/iis/iis.h"

#include <string>

#include "base/console.h"
#include "base/send_data_log.h"
#include "base/unicode.h"
#include "integrations/iis/record.h"
#include "integrations/integration_files.h"

namespace corvanel {
namespace {

// The order here is the order of the properties in the query. Names are pasted into the command
// without quoting, so an entry has to be a plain property name with no blanks or commas. The views
// point at string literals, which live as long as the program.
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

}  // namespace

// The reference stays valid for the whole run, but the vector is filled during start-up, so
// another file's static initialiser must not rely on it.
const std::vector<std::string_view>& iisCounterNames() { return kIisCounterNames; }

Result<IisConfig> parseIisConfigFile() {
  auto enabled = readEnabledConfig(iisIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return IisConfig{std::move(*enabled)};
}

bool iisProbe(const CollectionContext& ctx) {
  const auto out =
      ctx.run("powershell", {"/C",
                             "Write-Output $((Get-WindowsFeature -Name Web-Server -ErrorAction "
                             "SilentlyContinue) -ne $null).ToString().ToLower()"});
  return out.has_value() && trimSpace(*out) != "false";
}

bool testIisConnection(const CollectionContext& ctx) {
  std::string command =
      "Get-WmiObject Win32_PerfFormattedData_W3SVC_WebService -filter \"Name='_Total'\" | "
      "Select-Object ";
  for (std::size_t i = 0; i < kIisCounterNames.size(); ++i) {
    if (i > 0) command += ", ";
    command += kIisCounterNames[i];
  }
  command += " | ConvertTo-Json";
  const auto out = ctx.run("powershell", {"/C", command});
  if (out) return true;
  reportFailure(out.error().message, kTypeIdIis);
  return false;
}

namespace {

TestOutcome iisQuickTest(const CollectionContext& ctx, const IisConfig&) {
  return {testIisConnection(ctx), ""};
}

// No collector: the record stays empty on Linux.
constexpr IntegrationParts<IisConfig, Iis> kParts{
    .read = parseIisConfigFile, .configured = enabledIsTrue<IisConfig>, .quickTest = iisQuickTest};

}  // namespace

constexpr IntegrationRow kIisIntegration{.statusName = "IIS",
                                         .configFile = {iisIntegrationConfigFile, kEnabledKeys},
                                         .presence = Presence::Probe,
                                         .probe = iisProbe,
                                         .unit = bindUnit<kParts>()};

}  // namespace corvanel
