// MongoDB: one shell run per pass (besides the quick test); the storage file keeps the six raw
// operation counters and the time of the previous pass.
#include "integrations/mongo/mongo.h"

#include <array>

#include "base/console.h"
#include "base/functions.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "integrations/counter_baseline.h"
#include "integrations/kit.h"
#include "integrations/mongo/server_status.h"
#include "integrations/mongo/shell_command.h"
#include "integrations/process_usage.h"

namespace corvanel {
namespace {

const FieldValues kInitialStorage{"0", "0", "0", "0", "0", "0", ""};
constexpr std::string_view kConvertMessage = "Unable to convert mongo storage param to int";
const CounterBaseline kBaseline{.name = "mongo",
                                .typeId = kTypeIdMongo,
                                .storage = kMongoStorageFile,
                                .diffErrorOnZeroTime = true};

// "0" unless the counter grew; then the growth per second, two decimals.
std::string rateText(std::int64_t stored, std::int64_t current, double seconds) {
  if (current <= stored) return "0";
  // Exact even when the two are far apart: current > stored, so the difference fits unsigned.
  const auto diff = static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(stored);
  return formatTwoDecimals(counterRate(0, static_cast<double>(diff), seconds));
}

// The CPU of the local mongod, or "" when any step fails.
std::string mongodCpu(const CollectionContext& ctx) {
  if (!allOnSearchPath(ctx, {"pidof"})) return "";
  const auto pid = pidofOutput(ctx, "mongod");
  if (!pid || !allOnSearchPath(ctx, {"ps", "awk"})) return "";
  auto cpu = psCpuText(ctx, *pid);
  if (!cpu || !parseF64(*cpu)) return "";
  return *cpu;
}

}  // namespace

std::string getMongoCli(const CollectionContext& ctx) {
  if (ctx.commandFound("mongosh")) return "mongosh";
  if (ctx.commandFound("mongo")) return "mongo";
  return "";
}

Result<MongoConfig> parseMongoConfigFile() {
  auto values = readIntegrationConfig(kMongoConfigFile);
  if (!values) return std::unexpected(values.error());
  FieldValues& v = *values;
  v.resize(5);
  return MongoConfig{v[0], v[1], v[2], v[3], v[4]};
}

FieldValues mongoConfigValues(const MongoConfig& c) {
  return {c.Cli, c.Host, c.Port, c.User, c.Password};
}

Status updateMongoConfigFile(const MongoConfig& c) {
  return writeIntegrationConfig(kMongoConfigFile, mongoConfigValues(c));
}

Result<MongoStorage> parseMongoStorageFile() {
  StorageRead read =
      readIntegrationStorage(kMongoStorageFile, kInitialStorage, MissingStorage::ReportMissing);
  if (read.error) return std::unexpected(*read.error);
  FieldValues& v = read.values;
  v.resize(7);
  return MongoStorage{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

TestOutcome testMongoConnection(const CollectionContext& ctx, const MongoConfig& config) {
  if (!isKnownMongoCli(config.Cli)) {
    // A config naming another program: one line for the operator and one failure entry a
    // pass, and nothing runs.
    const std::string message = refusedMongoCliText(config.Cli);
    fmtPrintlnWithTime(message);
    appendSendDataLog(SendDataLog{kTypeIdMongo, message});
    return {false, "could not establish connection"};
  }
  const auto out = runMongoShell(ctx, MongoUse::Test, config);
  if (isVerbose()) {
    printOut("err:\n");
    // The failure texts name no argument or variable, so nothing secret shows here.
    if (!out) printOut(out.error().message + "\n");
  }
  if (!out) return {false, "could not establish connection: " + out.error().message};
  return {true, "connection established"};
}

Mongo getMongoStatistics(const CollectionContext& ctx, const MongoConfig& config) {
  const std::int64_t now = ctx.unixNow();
  auto stored = parseMongoStorageFile();
  if (!stored) {
    fmtPrintlnWithTimeVerbose("unable to parse mongo storage file");
    return skippedRecord<Mongo>();
  }
  const auto output = runMongoShell(ctx, MongoUse::Collection, config);
  if (!output) {
    printOut(output.error().message + "\n");
    return Mongo{};
  }
  const MongoStatusFigures f = readMongoStatusFigures(*output);
  FieldValues row(f.Counters.begin(), f.Counters.end());
  row.push_back(std::to_string(now));

  const std::array<const std::string*, 6> storedCounters{&stored->Insert,  &stored->Query,
                                                         &stored->Update,  &stored->Delete,
                                                         &stored->Getmore, &stored->Command};
  for (const std::string* s : storedCounters) {
    if (s->empty()) {
      restartCounterBaseline(kBaseline, row, skipSequenceMessage("mongo"));
      return skippedRecord<Mongo>();
    }
  }

  std::array<std::int64_t, 6> before{}, after{};
  bool converted = true;
  for (std::size_t i = 0; i < 6; ++i) {
    const IntConversion b = stringToInt(*storedCounters[i], kConvertMessage, kTypeIdMongo);
    const IntConversion a = stringToInt(f.Counters[i], kConvertMessage, kTypeIdMongo);
    converted = converted && b.ok && a.ok;
    before[i] = b.value;
    after[i] = a.value;
  }
  const auto storedTime = parseI64(stored->LastUpdateTimestamp);
  if (!storedTime) {
    reportFailure(std::string(kConvertMessage) + ": " + storedTime.error().message, kTypeIdMongo);
  }
  if (!converted || !storedTime) {
    restartCounterBaseline(kBaseline, row, "mongo conversion error");
    return skippedRecord<Mongo>();
  }

  // Stores the new baseline; no rates for a failed write, a stored time of 0 ("mongo diff
  // error") or an interval that is not positive (two passes in one second, a clock set back).
  const auto seconds = advanceCounterBaseline(kBaseline, row, *storedTime, now);
  if (!seconds) return skippedRecord<Mongo>();

  Mongo m;
  m.ConnCurrent = f.ConnCurrent;
  m.ConnActive = f.ConnActive;
  m.ActiveSess = f.ActiveSess;
  m.Memory = f.Memory;
  std::string* rates[] = {&m.Insert, &m.Query, &m.Update, &m.Delete, &m.Getmore, &m.Command};
  for (std::size_t i = 0; i < 6; ++i) *rates[i] = rateText(before[i], after[i], *seconds);
  m.Cpu = mongodCpu(ctx);
  m.Skip = false;
  return m;
}

}  // namespace corvanel
