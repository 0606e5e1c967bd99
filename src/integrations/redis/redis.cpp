// Redis and KeyDB: the server's own client prints INFO once per pass; the storage file keeps the
// reads, writes and user CPU seconds of the previous pass with its time.
#include "integrations/redis/redis.h"

#include "base/console.h"
#include "base/exec.h"
#include "base/functions.h"
#include "base/kv_file.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "integrations/counter_baseline.h"
#include "integrations/kit.h"
#include "integrations/redis/info.h"

namespace corvanel {
namespace {

// One value per entry of kRedisStorageKeys. The last "0" is the time, which parseRedisStubStats
// takes as "no baseline yet".
const FieldValues kInitialStorage{"0", "0", "0", "0"};

bool isKeydb(std::string_view name) { return name == "keydb"; }

// Names the program in both forms: the one looked up on this host and the one started inside the
// container. "keydb" gives "keydb-cli".
std::string cliName(std::string_view name) { return std::string(name) + "-cli"; }

bool allDigits(std::string_view text) {
  // The loop alone would accept an empty text, so it is refused first.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isAlnum(char c) {
  // Compares plain ASCII ranges, so the result does not depend on the locale.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Docker's own rule for container names; a leading "-" could never be one.
bool validContainerName(std::string_view text) {
  // The first character is held to a stricter set than the rest: "cache_1" passes, while "-it"
  // fails here, although "-" is allowed further on.
  if (text.empty() || !isAlnum(text.front())) return false;
  for (char c : text) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Text form of a record for the verbose output of the full test: the INFO fields in the order of
// kKeys, then Keys and Skip.
std::string renderRecord(const Redis& r) {
  FieldList fields;
  for (std::size_t i = 0; i < Redis::kCount; ++i) {
    fields.emplace_back(keyToFieldName(Redis::kKeys[i]), r.Fields[i]);
  }
  std::string keys = "[";
  // Keys may be unset; that prints "[]", just as an empty list does. Counts of 20 and 5 print "[20
  // 5]".
  if (r.Keys) {
    for (std::size_t i = 0; i < r.Keys->size(); ++i) {
      if (i > 0) keys.push_back(' ');
      keys += std::to_string((*r.Keys)[i]);
    }
  }
  keys.push_back(']');
  fields.emplace_back("Keys", keys);
  fields.emplace_back("Skip", r.Skip ? "true" : "false");
  return renderFields(fields);
}

// Names the same storage file that parseRedisStorageFile reads, so the row written in one pass is
// the baseline of the next.
CounterBaseline baselineFor(std::string_view name) {
  return CounterBaseline{.name = name, .typeId = kTypeIdRedis, .storage = redisStorageFile(name)};
}

}  // namespace

IntegrationFile redisConfigFile(std::string_view name) {
  return {isKeydb(name) ? keydbIntegrationConfigFile : redisIntegrationConfigFile,
          kRedisConfigKeys};
}

IntegrationFile redisStorageFile(std::string_view name) {
  return {isKeydb(name) ? keydbIntegrationStorageFile : redisIntegrationStorageFile,
          kRedisStorageKeys};
}

Result<RedisConfig> parseRedisConfigFile(std::string_view name) {
  auto values = readIntegrationConfig(redisConfigFile(name));
  if (!values) return std::unexpected(values.error());
  FieldValues& v = *values;
  // Makes the four index reads below valid whatever the number of values returned; any that are
  // added are empty texts.
  v.resize(4);
  return RedisConfig{v[0], v[1], v[2], v[3]};
}

FieldValues redisConfigValues(const RedisConfig& c) {
  // The order must match kRedisConfigKeys and the initialiser in parseRedisConfigFile; swapping
  // two would store one setting under the other's key.
  return {c.Password, c.Port, c.Docker, c.Container};
}

Status updateRedisConfigFile(std::string_view name, const RedisConfig& c) {
  return writeIntegrationConfig(redisConfigFile(name), redisConfigValues(c));
}

Result<RedisStorage> parseRedisStorageFile(std::string_view name) {
  StorageRead read =
      readIntegrationStorage(redisStorageFile(name), kInitialStorage, MissingStorage::Proceed);
  if (read.error) return std::unexpected(*read.error);
  FieldValues& v = read.values;
  // A value added here is empty, and parseRedisStubStats treats an empty stored value as a missing
  // baseline.
  v.resize(4);
  return RedisStorage{v[0], v[1], v[2], v[3]};
}

Result<RedisClientCommand> redisClientCommand(std::string_view name, const RedisConfig& config,
                                              bool useDocker) {
  // Checked before either form is built, because the port ends up on the command line in both.
  if (!allDigits(config.Port)) {
    return std::unexpected(
        Error{"invalid " + std::string(name) + " port \"" + config.Port + "\": digits only"});
  }
  RedisClientCommand command;
  // Without a password neither the variable nor the -e option is added, so the client starts with
  // no credentials from here.
  const bool auth = !config.Password.empty();
  if (auth) command.env.emplace_back("REDISCLI_AUTH", config.Password);
  if (useDocker) {
    if (!validContainerName(config.Container)) {
      return std::unexpected(Error{"invalid container name \"" + config.Container + "\""});
    }
    command.program = "docker";
    command.args = {"exec"};
    if (auth) command.args.insert(command.args.end(), {"-e", "REDISCLI_AUTH"});
    // Order matters: docker's own options come before the container name, and what follows it is
    // the command run inside. The whole reads "docker exec -e REDISCLI_AUTH cache_1 redis-cli -p
    // 6379 --raw info".
    command.args.push_back(config.Container);
    command.args.push_back(cliName(name));
  } else {
    command.program = cliName(name);
  }
  command.args.insert(command.args.end(), {"-p", config.Port, "--raw", "info"});
  return command;
}

Result<std::string> runRedisClient(const CollectionContext& ctx, const RedisClientCommand& command,
                                   std::chrono::milliseconds timeout) {
  ExecOptions options;
  options.timeout = timeout;
  options.extraEnv = command.env;
  // The client's words for a failure (refused, wrong port, no such container) are on standard
  // error; the exit status alone tells the operator nothing.
  std::string said;
  // The options hold only a pointer, so the string has to live until the run is over; it is read
  // right after.
  options.stderrFirstLine = &said;
  auto output = ctx.run(command.program, command.args, options);
  // Only a failure gets the client's words added; after a successful run they are dropped.
  if (!output && !said.empty()) output.error().message += ": " + said;
  return output;
}

bool redisAuthRefused(std::string_view output) {
  // The two reply codes count only at the very start, so an INFO text that happens to contain one
  // of them further on is not taken for a refusal.
  return output.find("AUTH failed") != std::string_view::npos || output.starts_with("NOAUTH") ||
         output.starts_with("WRONGPASS");
}

TestOutcome testRedisConnection(const CollectionContext& ctx, std::string_view name, bool full,
                                const RedisConfig& config, std::chrono::milliseconds timeout) {
  const std::string n(name);
  const bool useDocker = config.Docker == "y";
  // The client is looked up on this host only for the local form; in the container form it is
  // docker that runs here.
  if (!useDocker && !ctx.commandFound(cliName(name))) {
    return {false, cliName(name) + " command does not exists on your server"};
  }
  // Called on the spot so that a rejected setting and a failed run end in one Result, handled once
  // below.
  auto output = [&]() -> Result<std::string> {
    auto command = redisClientCommand(name, config, useDocker);
    if (!command) return std::unexpected(command.error());
    return runRedisClient(ctx, *command, timeout);
  }();
  if (!output) {
    verboseLine("err:");
    verboseLine(output.error().message);
    return {false, output.error().message};
  }
  // Has to follow a successful run, since a refused password can still come with exit status 0. It
  // precedes the parsing so that the message names the password and not the structure.
  if (redisAuthRefused(*output)) return {false, n + " auth failed"};
  if (full) {
    const Redis parsed = parseRedisInfo(*output, false);
    verboseLine("parsed:");
    verboseLine(renderRecord(parsed));
    // Fields start out empty, so output that holds no version line leaves this one empty and fails
    // the test.
    if (parsed.field("redis_version")->empty()) {
      return {false, n + " status structure test failed"};
    }
  }
  return {true, ""};
}

std::pair<Redis, std::optional<Error>> parseRedisStubStats(const CollectionContext& ctx,
                                                           std::string_view info,
                                                           std::string_view name) {
  const std::string n(name);
  auto stored = parseRedisStorageFile(name);
  // The one exit that returns an Error; the later exits return a record, skipped or filled, with
  // no error.
  if (!stored) return {skippedRecord<Redis>(), Error{"unable to parse " + n + " storage file"}};
  // Read once and used both in the stored row and for the interval, so the next interval starts
  // exactly where this one ends.
  const std::int64_t now = ctx.unixNow();

  Redis record = parseRedisInfo(info, true);
  // These three are kept as the server's own text, and that text goes into the storage file;
  // numbers are parsed from it only for the rates.
  const std::string newReads = *record.field("total_reads_processed");
  const std::string newWrites = *record.field("total_writes_processed");
  const std::string newCpu = *record.field("used_cpu_user");
  const FieldValues row{newReads, newWrites, newCpu, std::to_string(now)};
  const CounterBaseline baseline = baselineFor(name);

  // Nothing to compare with yet, or a counter that has not moved since the server started.
  if (stored->LastUpdateTimestamp.empty() || stored->LastUpdateTimestamp == "0" ||
      stored->TotalReadsProcessed.empty() || stored->UsedCpuUser.empty() ||
      stored->TotalWritesProcessed.empty() || newReads == "0" || newCpu == "0" ||
      newWrites == "0") {
    // The pass yields no rates but still stores its row. After a fresh setup the first pass ends
    // here, and the second can measure against what it stored.
    restartCounterBaseline(baseline, row, skipSequenceMessage(name));
    return {skippedRecord<Redis>(), std::nullopt};
  }

  const std::string convertNew = "Unable to convert " + n + " param to int";
  const std::string convertStored = "Unable to convert " + n + " storage param to int";
  // None of the seven conversions from here on returns early; one check after them decides for
  // all.
  const IntConversion reads = stringToInt(newReads, convertNew, kTypeIdRedis);
  const IntConversion writes = stringToInt(newWrites, convertNew, kTypeIdRedis);
  // CPU time is in seconds with a fraction, so it is parsed as a floating-point number, unlike the
  // two counters.
  const auto cpu = parseF64(newCpu);
  if (!cpu) reportFailure(convertNew + ": " + cpu.error().message, kTypeIdRedis);
  const IntConversion storedReads =
      stringToInt(stored->TotalReadsProcessed, convertStored, kTypeIdRedis);
  const IntConversion storedWrites =
      stringToInt(stored->TotalWritesProcessed, convertStored, kTypeIdRedis);
  const auto storedCpu = parseF64(stored->UsedCpuUser);
  if (!storedCpu) reportFailure(convertStored + ": " + storedCpu.error().message, kTypeIdRedis);
  const auto storedTime = parseI64(stored->LastUpdateTimestamp);
  if (!storedTime) {
    reportFailure(convertStored + ": " + storedTime.error().message,
                  convertNew + ": " + storedTime.error().message, kTypeIdRedis);
  }
  if (!reads.ok || !writes.ok || !cpu || !storedReads.ok || !storedWrites.ok || !storedCpu ||
      !storedTime) {
    // The current row replaces the stored one, so an unreadable stored value does not spoil the
    // next pass as well.
    restartCounterBaseline(baseline, row, "");
    return {skippedRecord<Redis>(), std::nullopt};
  }

  // Stores the new baseline; no rates for a failed write or an interval that is not positive
  // (two passes in one second, a clock set back).
  const auto seconds = advanceCounterBaseline(baseline, row, *storedTime, now);
  if (!seconds) return {skippedRecord<Redis>(), std::nullopt};
  // A stored time written as "00" or "-0": the baseline is as unusable as "0".
  if (*storedTime == 0) return {skippedRecord<Redis>(), std::nullopt};

  *record.field("r_per_sec") = redisCountPerSecond(storedReads.value, reads.value, *seconds);
  *record.field("w_per_sec") = redisCountPerSecond(storedWrites.value, writes.value, *seconds);
  *record.field("ucpu_per_sec") = redisCpuPerSecond(*storedCpu, *cpu, *seconds);
  // Reached only with all values converted and a usable interval. If the stored reads were 100 at
  // time 1000 and are 160 at 1020, r_per_sec is 60 / 20 = 3.
  record.Skip = false;
  return {record, std::nullopt};
}

Redis getRedisStatistics(const CollectionContext& ctx, std::string_view name,
                         const RedisConfig& config) {
  // A "y" with no container name uses the local client here, whereas testRedisConnection goes by
  // the "y" alone and has the empty name rejected.
  const bool useDocker = config.Docker == "y" && !config.Container.empty();
  auto command = redisClientCommand(name, config, useDocker);
  // A rejected setting and a failed run both end in a skipped record before the storage file is
  // touched, so the old baseline stays for a later pass.
  if (!command) return skippedRecord<Redis>();
  auto output = runRedisClient(ctx, *command);
  if (!output) return skippedRecord<Redis>();
  // Its error is not reported further: the storage is simply unusable this pass.
  auto [record, error] = parseRedisStubStats(ctx, *output, name);
  return record;
}

}  // namespace corvanel
