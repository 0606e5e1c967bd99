#include "integrations/process_usage.h"

#include "base/exec.h"
#include "base/numbers.h"
#include "base/unicode.h"

namespace corvanel {
namespace {

Result<std::string> psThroughAwk(std::string_view pid, const char* column, const char* program) {
  auto out = executeCommandWithPipe("ps", {"-p", std::string(pid), "-o", column}, "awk", {program});
  if (!out) return std::unexpected(out.error());
  return std::string(trimSpace(*out));
}

}  // namespace

bool allOnSearchPath(std::initializer_list<std::string_view> programs) {
  for (std::string_view p : programs) {
    if (!lookPath(p)) return false;
  }
  return true;
}

Result<std::string> pidofOutput(std::string_view program) {
  auto out = executeCommand("pidof", {std::string(program)});
  if (!out) return std::unexpected(out.error());
  return std::string(trimSpace(*out));
}

std::vector<std::string> splitPids(std::string_view pidofText) {
  std::vector<std::string> pids;
  std::size_t i = 0;
  while (i < pidofText.size()) {
    while (i < pidofText.size() && pidofText[i] == ' ') ++i;
    std::size_t end = i;
    while (end < pidofText.size() && pidofText[end] != ' ') ++end;
    if (end > i) pids.emplace_back(pidofText.substr(i, end - i));
    i = end;
  }
  return pids;
}

Result<std::string> psCpuText(std::string_view pid) {
  return psThroughAwk(pid, "%cpu=", R"({ printf("%.2f", $1) })");
}

Result<std::string> psMemoryMibText(std::string_view pid) {
  return psThroughAwk(pid, "rss=", R"({ printf("%.2f", $1 / 1024) })");
}

Result<ProcessUsage> sumProcessUsage(const std::vector<std::string>& pids) {
  ProcessUsage sum;
  for (const std::string& pid : pids) {
    auto cpuText = psCpuText(pid);
    if (!cpuText) return std::unexpected(cpuText.error());
    auto cpu = parseF64(*cpuText);
    if (!cpu) return std::unexpected(cpu.error());
    auto memText = psMemoryMibText(pid);
    if (!memText) return std::unexpected(memText.error());
    auto mem = parseF64(*memText);
    if (!mem) return std::unexpected(mem.error());
    sum.cpu += *cpu;
    sum.memoryMib += *mem;
  }
  return sum;
}

}  // namespace corvanel
