// Running external programs without a shell: an argument vector, our own PATH look-up that
// ignores relative entries, stdin and stderr on /dev/null, stdout captured, a deadline that
// kills the child's whole process group, and a cap on the captured output. Below it the agent's
// one posix_spawn wrapper (the daemon launch uses it too) and one reaper of killed children that
// have not gone yet.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace corvanel {

struct ExecOptions {
  // Whole-call deadline. On expiry the child's process group gets SIGKILL and the call fails
  // with "signal: killed", kind Timeout.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // Variables added to (or replacing those of) the inherited environment. Secrets for a child go
  // here, never into its arguments.
  std::vector<std::pair<std::string, std::string>> extraEnv;
  // Largest standard output accepted; more kills the process group and fails the call.
  std::size_t maxOutput = std::size_t{16} << 20;
  // When set, a program that ran to its end but exited non-zero (the "exit status N" failure)
  // leaves what it printed here, for tools whose exit status is a bit mask and whose output
  // still counts.
  std::string* outputOnExitFailure = nullptr;
  // When >= 0, the child reads this descriptor as its standard input instead of /dev/null
  // (executeCommand only): a way to hand a child data, such as a script, that no file holds.
  int stdinFd = -1;
  // When set, the child's standard error goes to a pipe instead of /dev/null, and its first line
  // that is not blank is left here (executeCommand only, whatever the outcome): the words a tool
  // gives for its failure ("Could not connect to Redis at 127.0.0.1:6390: Connection refused").
  // The pipe is read once the child is done; a child that fills it (64 KiB) has its further
  // writes to standard error fail rather than wait.
  std::string* stderrFirstLine = nullptr;
};

// The program a name stands for: a name with "/" as given, otherwise the first executable
// regular file of that name in an absolute PATH entry (relative and empty entries are skipped,
// so nothing planted in the working directory is ever run); nullopt when none.
std::optional<std::string> lookPath(std::string_view name);

// Runs `program` with `args` (argv[1..]; argv[0] is `program` as given) and returns everything
// it wrote on standard output. A name without "/" is searched in the absolute PATH entries.
// The child runs in its own process group with default signal dispositions, an empty signal
// mask and no descriptor but 0, 1 and 2. Failures, always with empty output:
//   "exec: not started"            not found on PATH, or could not be started
//   "exit status N"                exited with N != 0 (whatever it printed); kind ExitStatus
//   "signal: killed"               deadline passed (kind Timeout), or killed by someone else
//   "signal: <name>"               killed by another signal, e.g. "signal: terminated"
//   "output exceeds N bytes"       more than opts.maxOutput bytes on standard output
[[nodiscard]] Result<std::string> executeCommand(std::string_view program,
                                                 const std::vector<std::string>& args,
                                                 const ExecOptions& opts = {});

// The equivalent of `first args1 | second args2`: the first program's standard output is the
// second's standard input, both in one process group under one deadline. Returns the second
// program's standard output. The first program's exit status is ignored; a first program that
// cannot be started, or a second that cannot be started or does not exit with 0, fails the call
// with the texts of executeCommand and empty output.
[[nodiscard]] Result<std::string> executeCommandWithPipe(std::string_view first,
                                                         const std::vector<std::string>& args1,
                                                         std::string_view second,
                                                         const std::vector<std::string>& args2,
                                                         const ExecOptions& opts = {});

// How spawnProgram sets up the child, besides its arguments and environment. Every signal gets
// its default disposition in the child (the agent ignores SIGPIPE) whatever else is chosen.
struct SpawnSpec {
  // One of the child's descriptors: target becomes a copy of source, or, with source < 0, path
  // opened with flags. Applied in order.
  struct Fd {
    int target;
    int source = -1;
    const char* path = nullptr;
    int flags = 0;
  };
  std::vector<Fd> fds;
  // Every descriptor from this one up is closed in the child.
  int closeFrom = STDERR_FILENO + 1;
  // The child's working directory; empty keeps the caller's.
  std::string workDir;
  // A session of its own (as by setsid), or else this process group (0: a new one led by the
  // child); neither keeps the caller's.
  bool newSession = false;
  std::optional<pid_t> processGroup;
  // The child's signal mask; empty blocks nothing.
  std::vector<int> blockedSignals;
};

// The one posix_spawn of the agent: starts the program at path with argv (argv[0] included) and
// exactly env, set up as spec says. glibc's posix_spawn reports a failed exec through its
// result, so a pid means the program is running. Failure: the errno value.
[[nodiscard]] std::expected<pid_t, int> spawnProgram(const std::string& path,
                                                     const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env,
                                                     const SpawnSpec& spec);

// Hands a child of this process that was killed but has not gone yet (one stuck in the kernel)
// to the process's one reaper of such children, which collects it whenever it goes, so the
// caller need not wait and no zombie is left. The caller must not wait for pid itself.
void reapWhenGone(pid_t pid);

}  // namespace corvanel
