// Reads the socket, route and interface tables from /proc and finds each listening socket's
// process through the descriptor links of every process (one scan for all four tables).
#include "integrations/netstat/linux_netstat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "base/console.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/numbers.h"
#include "base/send_data_log.h"
#include "integrations/integration_files.h"

namespace corvanel {
namespace {

// Far above any real table; keeps a runaway file from taking the agent's memory.
constexpr std::size_t kMaxTableBytes = std::size_t{64} << 20;

// A failed open or read returns an error naming the path; limit caps how much is taken, from 128
// bytes for a stat line to 64 MiB for a table.
Result<std::string> readProcText(const std::string& path, std::size_t limit = kMaxTableBytes) {
  UniqueFd fd(openRetry(path, O_RDONLY));
  if (!fd.valid()) return sysFail("open", path, errno);
  std::string text;
  if (const int err = readUpTo(fd.get(), text, limit); err != 0) return sysFail("read", path, err);
  return text;
}

void report(const std::string& message) { reportFailure(message, kTypeIdNetstat); }

// Directory entry names (without "." and ".."); empty when the directory cannot be listed.
std::optional<std::vector<std::string>> listDir(const std::string& path) {
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    // The entry's memory may be reused by the next readdir, so the name is copied into the vector.
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// The name from the first 128 bytes of <pid>/stat, split like "pid (name) state ...": a name
// holding a blank is cut by the split and yields "".
std::optional<std::string> statProcessName(const std::string& pidDir) {
  auto head = readProcText(pidDir + "/stat", 128);
  if (!head) return std::nullopt;
  // For "812 (sshd) S 1" the rest is "(sshd) S 1" and "(sshd)" goes to getProcName, brackets
  // included.
  const auto first = head->find(' ');
  if (first == std::string::npos) return getProcName("");
  std::string_view rest = std::string_view(*head).substr(first + 1);
  return getProcName(rest.substr(0, rest.find(' ')));
}

struct SocketTable {
  std::string_view file;
  std::string_view proto;
  std::string_view networkProtocol;
};
// The order here is the order of the rows in the final list, and the index ties each entry to its
// slot in DiscoverAllSocks.
constexpr SocketTable kTables[] = {
    {"net/tcp", "tcp", "ipv4"},
    {"net/udp", "udp", "ipv4"},
    {"net/tcp6", "tcp", "ipv6"},
    {"net/udp6", "udp", "ipv6"},
};

}  // namespace

void extractProcInfo(const CollectionContext& ctx, std::vector<SocketTabEntry*>& entries) {
  if (entries.empty()) return;
  std::multimap<std::string, SocketTabEntry*> byLink;
  for (SocketTabEntry* e : entries) byLink.emplace("socket:[" + e->Inode + "]", e);

  auto pids = listDir(ctx.paths.proc);
  if (!pids) return;
  std::erase_if(*pids, [](const std::string& n) { return !allDigits(n); });
  // Text order, so that among several holders the one whose pid sorts last as text wins.
  std::ranges::sort(*pids);
  for (const std::string& pid : *pids) {
    const std::string pidDir = ctx.paths.procFile(pid);
    auto fds = listDir(pidDir + "/fd");
    if (!fds) continue;
    const auto pidNumber = parseI32(pid);
    if (!pidNumber) continue;
    std::optional<Process> process;
    char link[256];
    for (const std::string& fd : *fds) {
      const std::string fdPath = pidDir + "/fd/" + fd;
      const ssize_t n = ::readlink(fdPath.c_str(), link, sizeof link);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) continue;
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with("socket:[")) continue;
      const auto [first, last] = byLink.equal_range(std::string(target));
      if (first == last) continue;
      if (!process) {
        auto name = statProcessName(pidDir);
        if (!name) break;  // the process is gone or unreadable
        process = Process{*pidNumber, std::move(*name)};
      }
      for (auto it = first; it != last; ++it) it->second->Process = *process;
    }
  }
}

std::string processUserName(const CollectionContext& ctx, int pid) {
  auto status = readProcText(ctx.paths.procFile(std::to_string(pid) + "/status"), 1 << 16);
  if (!status) return "";
  std::string_view text = *status;
  const auto at = text.find("\nUid:");
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + 5);
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  rest = rest.substr(start);
  auto uid = parseU64(rest.substr(0, rest.find_first_of(" \t\n")));
  if (!uid || *uid > UINT32_MAX) return "";
  return ctx.userName(static_cast<std::uint32_t>(*uid));
}

List<FormattedSockTabEntry> DiscoverAllSocks(const CollectionContext& ctx,
                                             const SocketAccept& accept) {
  std::vector<std::vector<SocketTabEntry>> tables(std::size(kTables));
  std::vector<bool> readOk(std::size(kTables), false);
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    auto text = readProcText(ctx.paths.procFile(kTables[i].file));
    auto entries = text ? parseSocketTab(*text, accept)
                        : Result<std::vector<SocketTabEntry>>(std::unexpected(text.error()));
    if (!entries) {
      report(entries.error().message);
      continue;
    }
    tables[i] = std::move(*entries);
    readOk[i] = true;
  }
  std::vector<SocketTabEntry*> all;
  for (auto& t : tables) {
    for (auto& e : t) all.push_back(&e);
  }
  extractProcInfo(ctx, all);

  const auto userOf = [&ctx](int pid) { return processUserName(ctx, pid); };
  List<FormattedSockTabEntry> out;
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    if (!readOk[i]) continue;
    auto rows = osFormatSocks(tables[i], kTables[i].proto, kTables[i].networkProtocol, userOf);
    if (rows.empty()) continue;
    if (!out) out.emplace();
    std::ranges::move(rows, std::back_inserter(*out));
  }
  return out;
}

List<FormattedKernelRoutes> DiscoverRoutes(const CollectionContext& ctx) {
  auto text = readProcText(ctx.paths.procFile("net/route"));
  auto routes = text ? parseRouteTab(*text)
                     : Result<std::vector<FormattedKernelRoutes>>(std::unexpected(text.error()));
  if (!routes) {
    report(routes.error().message);
    return std::vector<FormattedKernelRoutes>{};
  }
  return std::move(*routes);
}

List<FormattedInterfaces> DiscoverInterfaces(const CollectionContext& ctx) {
  auto text = readProcText(ctx.paths.procFile("net/dev"));
  if (!text) {
    report(text.error().message);
    return std::vector<FormattedInterfaces>{};
  }
  auto known = ctx.listInterfaces();
  if (!known) {
    // Reported once by the table reader and once by the collector, as the two layers do.
    report(known.error().message);
    report(known.error().message);
    return std::vector<FormattedInterfaces>{};
  }
  return parseInterfaceTab(*text, *known);
}

Result<NetstatConfig> parseNetstatConfigFile() {
  auto enabled = readEnabledConfig(netstatIntegrationConfigFile);
  if (!enabled) return std::unexpected(enabled.error());
  return NetstatConfig{std::move(*enabled)};
}

Netstat getNetstatStatistics(const CollectionContext& ctx, const NetstatConfig& /*config*/) {
  Netstat n;
  n.Ports = DiscoverAllSocks(ctx, [](const SocketTabEntry& e) { return e.State == kSocketListen; });
  n.KernelRoutes = DiscoverRoutes(ctx);
  n.NetworkInterfaces = DiscoverInterfaces(ctx);
  return n;
}

}  // namespace corvanel
