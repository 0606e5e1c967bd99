// Core dumps are off for the agent: a core would hold the service password and every
// integration's. Checked in a child process, which the change must not outlive.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/startup.h"

namespace corvanel {
namespace {

TEST(CoreDumps, OffAndNotDumpableWhileTheOwnProcessStaysReadable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    disableCoreDumps();
    struct rlimit core {};
    int failed = 0;
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0) failed |= 1;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= 2;
    // What the agent reads about itself still opens.
    char exe[256];
    if (::readlink("/proc/self/exe", exe, sizeof exe) <= 0) failed |= 4;
    if (::access("/proc/self/stat", R_OK) != 0 || ::access("/proc/self/status", R_OK) != 0) {
      failed |= 8;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 core limit, 2 dumpable, 4 exe, 8 stat/status";
}

}  // namespace
}  // namespace corvanel
