// The host's kernel files (/proc/stat, meminfo, loadavg, cpuinfo, uptime, diskstats, net/dev,
// mounts, /etc/os-release), a process's stat, status and cmdline, and the service and software
// listings. Every parser gets the whole input.
#include <optional>
#include <string>

#include "fuzz_common.h"
#include "stats/host/process_table.h"
#include "stats/host/service_list.h"
#include "stats/host/system_parsers.h"

using namespace corvanel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view borrows the caller's buffer, which has no terminating NUL and is valid only during
  // this call.
  const std::string_view text = fuzz::asText(data, size);
  (void)parseLoadavg(text);
  if (auto m = parseMeminfo(text)) fuzz::encodeChecked(memoryUsageFrom(*m));
  if (auto k = parseKernelStat(text)) {
    for (const auto& [name, percent] : cpuUsageFrom(k->cpus)) {
      // A NaN percentage aborts here too, because both comparisons are false for it.
      fuzz::require(percent >= 0 && percent <= 100, "CPU usage outside 0..100");
    }
  }
  const CpuInfo cpu = parseCpuinfo(text);
  fuzz::encodeChecked(cpu.modelName);
  const OsRelease os = parseOsRelease(text);
  fuzz::encodeChecked(os.prettyName);
  (void)osFamily(os.id, os.idLike);
  if (auto up = parseUptime(text)) (void)formatUptime(*up);
  (void)parseDiskstats(text);
  (void)parseNetDev(text);
  (void)parseMounts(text);

  (void)parseProcStat(text);
  (void)parseProcStatus(text);
  (void)joinCmdline(text);
  (void)psCommand(text, text, false);
  (void)psUserColumn(text, 1000, true);
  // Fixed figures instead of the host's clock keep a saved input reproducible. Now is
  // 1,700,000,000 s and boot 1,699,000,000 s, so the pretended uptime is 1,000,000 s, about 11.6
  // days.
  const ProcessClock clock{
      .nowMs = 1'700'000'000'000, .bootTime = 1'699'000'000, .memTotal = 1 << 30};
  // One input fills all three text arguments, so they can't be well formed independently of each
  // other. The lambda turns the uid into digits, which keeps the host's user database out of the
  // result.
  const ProcessRecord record = buildProcessRecord(
      42, text, text, text, clock, [](std::uint32_t uid) { return std::to_string(uid); });
  fuzz::encodeChecked(record.process);

  fuzz::encodeChecked(parseServices(text));
  fuzz::encodeChecked(matchSoftwares(text));
  (void)titleCase(text);
  (void)toLowerUnicode(text);
  return 0;
}
