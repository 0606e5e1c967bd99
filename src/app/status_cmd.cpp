// `status` reads the pid file (and probes the daemon's flock on it), /proc/<pid>/stat and the
// status file. The file is refused unless it is a regular
// file owned by root (or the user running the command) that nobody else can write.
#include "app/status_cmd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "app/not_set_up_view.h"
#include "base/console.h"
#include "base/fd.h"
#include "base/host_paths.h"
#include "base/numbers.h"
#include "base/settings.h"
#include "base/unicode.h"
#include "base/unix_clock.h"
#include "service/self_update.h"
#include "service/send_data.h"
#include "stats/host/process_table.h"
#include "stats/json_writer.h"

namespace corvanel {
namespace {

// A status file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxStatusFile = 1 << 20;

// A time that cannot be converted or formatted is shown as its plain number of seconds.
std::string localTime(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(unix);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return std::to_string(unix);
  return buf;
}

// "2026-12-14 19:30:02 (75 s ago)" or "... (in 58 s)".
std::string when(std::int64_t at, std::int64_t now) {
  // The larger time comes first in each subtraction, so the number is never negative; equal times
  // read "0 s ago".
  const std::string rel =
      at <= now ? std::to_string(now - at) + " s ago" : "in " + std::to_string(at - now) + " s";
  return localTime(at) + " (" + rel + ")";
}

// 999 gives "999 ms" and 1500 gives "1.5 s".
std::string millisText(std::int64_t ms) {
  if (ms < 1000) return std::to_string(ms) + " ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The longest label used here, "integrations", has 12 characters, which leaves two spaces before
// the text.
constexpr std::size_t kLabelWidth = 14;

// An empty label becomes 14 spaces, which lines continuation rows up under the text above. A label
// longer than the width would be cut by the resize.
void line(std::string& out, std::string_view label, std::string_view text) {
  std::string l(label);
  l.resize(kLabelWidth, ' ');
  out += l;
  out += text;
  out += '\n';
}

// Keeps apart a file that could not be opened (exists stays false), one without a usable pid (pid
// stays empty) and one with a pid. "1234\n" gives 1234; zero, negative numbers and other text give
// no pid.
PidFileState readPidFile(const std::string& path) {
  PidFileState st;
  UniqueFd fd(openRetry(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return st;
  st.exists = true;
  std::string text;
  if (readUpTo(fd.get(), text, 64) != 0) return st;
  const auto pid = parseI64(trimSpace(text));
  if (pid && *pid > 0) st.pid = *pid;
  return st;
}

std::optional<std::uint64_t> processStart(std::int64_t pid) {
  UniqueFd fd(openRetry(hostPathsFromSettings().procFile(std::to_string(pid) + "/stat"), O_RDONLY));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  if (readUpTo(fd.get(), text, 65536) != 0) return std::nullopt;
  const auto stat = parseProcStat(text);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return stat->starttime;
}

// The status file's content, or the one line saying why it cannot be used.
std::expected<AgentStatus, std::string> readStatusFile(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link as the last path element fail with ELOOP. O_NONBLOCK keeps
  // the open from hanging on a FIFO that has no writer; the regular-file check below then turns it
  // away.
  UniqueFd fd(openRetry(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected("no status file at " + path);
    if (errno == ELOOP) return std::unexpected("status file " + path + " is a symbolic link");
    return std::unexpected(sysErrorText("open", path, errno));
  }
  // The checks use the open descriptor, so they apply to the very file that is read even if the
  // path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected("status file " + path + " is not a regular file");
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected("status file " + path + " is not owned by root (owner uid " +
                           std::to_string(st.st_uid) + "); not reading it");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("status file " + path + " is writable by group or others (mode " + mode +
                           "); not reading it");
  }
  std::string text;
  // One byte more than the limit is asked for, so that a file of exactly 1048576 bytes passes
  // while a longer one shows itself by the extra byte.
  const int err = readUpTo(fd.get(), text, kMaxStatusFile + 1);
  if (err != 0) return std::unexpected(sysErrorText("read", path, err));
  const std::string rewritten = "; the agent rewrites it after its next pass or post";
  if (text.size() > kMaxStatusFile) {
    return std::unexpected("status file " + path + " is too large to be a status file");
  }
  auto record = decodeAgentStatus(text);
  if (record) return std::move(*record);
  // Another format version is reported apart from damage, because it points to a different agent
  // having written the file.
  if (record.error().problem == StatusTextProblem::kOtherVersion) {
    const std::int64_t v = record.error().version;
    return std::unexpected("status file " + path + " is from " +
                           (v < kStatusFormatVersion ? "an older" : "a newer") + " agent (format " +
                           std::to_string(v) + ", expected " +
                           std::to_string(kStatusFormatVersion) + ")" + rewritten);
  }
  return std::unexpected("status file " + path + " is truncated or damaged" + rewritten);
}

// Relies on judgeLiveness() having filled why in each case where running is false.
std::string liveText(const Liveness& live) {
  if (live.running) return "running, pid " + std::to_string(live.pid);
  return "not running: " + live.why;
}

}  // namespace

bool pidFileLocked(const std::string& path) {
  // The daemon holds an exclusive flock on the pid file for its whole life.
  UniqueFd fd(openRetry(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // closing the file drops it
  return errno == EWOULDBLOCK;
}

// Goes from the weakest evidence to the strongest and stops at the first gap, leaving the reason
// in why; why stays untouched when the agent is running. A null record means the status file was
// unusable, and then the lock alone decides.
Liveness judgeLiveness(const PidFileState& pidFile, bool lockHeld,
                       std::optional<std::uint64_t> procStart, const AgentStatus* record) {
  Liveness l;
  if (!pidFile.exists) {
    l.why = "no pid file";
    return l;
  }
  if (!pidFile.pid) {
    l.why = "the pid file holds no pid";
    return l;
  }
  l.pid = *pidFile.pid;
  const std::string names = "the pid file names " + std::to_string(l.pid);
  if (!procStart) {
    l.why = names + ", which is not running";
    return l;
  }
  // Both numbers must agree: a record with pid 1234 and start 500 does not match a process 1234
  // that started at 900.
  l.recordMatches = record != nullptr && record->pid == l.pid && record->processStart == *procStart;
  // A pid alone proves nothing: it may have been handed to another process since.
  l.running = l.recordMatches || lockHeld;
  if (!l.running) l.why = names + ", which is another process (not this agent)";
  return l;
}

namespace {

std::string pauseText(const AgentStatus& s, std::int64_t now) {
  if (!s.pause) return "not checked yet";
  if (!s.pause->paused) return "no (checked " + when(s.pause->checked, now) + ")";
  return "yes, until " + when(s.pause->until, now) + "; nothing is posted meanwhile";
}

std::string postsText(const AgentStatus& s) {
  return std::to_string(s.postsSent) + " sent, " + std::to_string(s.postsFailed) +
         " failed since start";
}

std::string failedPostText(const AgentStatus& s, std::int64_t now) {
  if (!s.lastFailedPost) return "none since start";
  const PostRecord& p = *s.lastFailedPost;
  return when(p.at, now) + ", " + (p.status.empty() ? "not posted: " : "") + p.result;
}

}  // namespace

std::string formatStatus(const AgentStatus& s, const Liveness& live, std::int64_t now,
                         std::string_view statusFile) {
  std::string out;
  if (live.running && live.recordMatches) {
    line(out, "agent",
         liveText(live) + ", " + (s.daemon ? "daemon" : "foreground") + ", since " +
             when(s.started, now));
  } else if (live.running) {
    line(out, "agent", liveText(live) + " (status below is from an earlier run)");
  } else {
    line(out, "agent", liveText(live));
  }
  std::string version = s.version;
  if (version != settings().agentVersion)
    version += " (this command: " + settings().agentVersion + ")";
  line(out, "version", version);
  line(out, "config file", s.configFile);
  line(out, "log file", s.logFile.empty() ? "standard output (foreground)" : s.logFile);
  line(out, "status file",
       (statusFile.empty() ? "" : std::string(statusFile) + ", ") + "written " +
           when(s.written, now));
  line(out, "service", s.endpoint.empty() ? "no post yet" : s.endpoint);
  line(out, "paused", pauseText(s, now));

  if (s.pass) {
    const auto& p = *s.pass;
    line(out, "last pass",
         when(p.started, now) + ", took " + millisText(p.durationMs) + ", " +
             std::to_string(p.failureCount) +
             (p.failureCount == 1 ? " failure entry" : " failure entries"));
    for (const auto& f : p.failures) line(out, "", "  " + f);
    if (p.failureCount > static_cast<std::int64_t>(p.failures.size())) {
      line(out, "",
           "  ... and " +
               std::to_string(p.failureCount - static_cast<std::int64_t>(p.failures.size())) +
               " more");
    }
  } else {
    line(out, "last pass", "none yet");
  }

  if (s.post) {
    const auto& p = *s.post;
    std::string text = when(p.at, now) + ", ";
    if (p.status.empty()) {
      text += "not posted: " + p.result;
    } else {
      text += p.status + ", " + std::to_string(p.bytes) + " bytes";
      // A 200 whose answer could not be read is not a plain success either.
      if (p.result != kPostSentLine) text += " (" + p.result + ")";
    }
    line(out, "last post", text);
  } else {
    line(out, "last post", "none yet");
  }
  if (!live.running || !live.recordMatches) {
    line(out, "next post", "none (agent not running)");
  } else if (s.post) {
    line(out, "next post", when(s.post->next, now));
  } else {
    line(out, "next post", "as soon as the first pass is done");
  }
  line(out, "posts", postsText(s));
  line(out, "last error", failedPostText(s, now));

  if (s.integrations.empty()) {
    line(out, "integrations", "none configured");
  } else {
    std::size_t width = 0;
    for (const auto& i : s.integrations) width = std::max(width, i.name.size());
    bool first = true;
    for (const auto& i : s.integrations) {
      std::string name = i.name;
      name.resize(width + 2, ' ');
      std::string result = i.result + (i.reason.empty() ? "" : ": " + i.reason);
      line(out, first ? "integrations" : "", name + result + " (" + millisText(i.durationMs) + ")");
      first = false;
    }
  }
  line(out, "memory", fixed(static_cast<double>(s.rssKib) / 1024.0, 1) + " MiB resident");
  line(out, "cpu", fixed(s.cpuSecondsPerMinute, 2) + " s per minute");
  return out;
}

namespace {

// The members every JSON answer starts with; the object is left open.
std::string jsonHead(const Liveness& live, std::int64_t now, std::string_view statusFile) {
  JsonWriter w;
  w.beginObject();
  w.key("running");
  w.boolean(live.running);
  w.key("pid");
  w.integer(live.pid);
  w.key("reason");
  w.string(live.why);
  w.key("now");
  w.integer(now);
  w.key("status_file");
  w.string(statusFile);
  w.endObject();
  std::string head = w.take();
  head.pop_back();
  return head;
}

}  // namespace

std::string formatStatusJson(const AgentStatus& s, const Liveness& live, std::int64_t now,
                             std::string_view statusFile, const std::vector<NotSetUp>& notSetUp) {
  // The record goes in as the last member.
  return jsonHead(live, now, statusFile) + ",\"not_set_up\":" + notSetUpJson(notSetUp).dump() +
         ",\"status\":" + encodeAgentStatus(s) + "}";
}

std::string formatStatusJsonError(std::string_view error, const Liveness& live, std::int64_t now,
                                  std::string_view statusFile) {
  JsonWriter w;
  w.string(error);
  return jsonHead(live, now, statusFile) + ",\"error\":" + w.take() + "}";
}

int statusCmd(const statusT& o) {
  const std::string path = statusFilePath();
  const PidFileState pidFile = readPidFile(settings().pidFile);
  const bool locked = pidFileLocked(settings().pidFile);
  const std::optional<std::uint64_t> start =
      pidFile.pid ? processStart(*pidFile.pid) : std::nullopt;
  const std::int64_t now = systemUnixNow();

  auto record = readStatusFile(path);
  const Liveness live = judgeLiveness(pidFile, locked, start, record ? &*record : nullptr);
  // The init scripts' convention: 3 is "not running", whatever the status file says.
  const int notRunning = live.running ? 0 : kStatusNotRunning;
  if (!record) {
    writeStderrLine("corvanel status: " + record.error() + " (agent " + liveText(live) + ")");
    if (o.Json) printOut(formatStatusJsonError(record.error(), live, now, path) + "\n");
    return live.running ? 1 : kStatusNotRunning;
  }
  // What else could be monitored here, read from this host now.
  const CollectionContext host = realCollectionContext();
  const std::vector<NotSetUp> notSetUp = integrationsNotSetUp(host, softwaresRunningNow(host));
  if (o.Json) {
    printOut(formatStatusJson(*record, live, now, path, notSetUp) + "\n");
    return notRunning;
  }
  std::string text = formatStatus(*record, live, now, path);
  // Shown until a later upgrade succeeds.
  if (const auto failed = lastUpgradeFailure()) line(text, "self-update", failed->text);
  if (!notSetUp.empty()) {
    line(text, "not set up", "found on this host ('corvanel integrate', then the choice):");
    for (const std::string& l : notSetUpLines(notSetUp)) line(text, "", l);
  }
  printOut(text);
  return notRunning;
}

}  // namespace corvanel
