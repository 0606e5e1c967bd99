#include "stats/host/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/reused_threads.h"

namespace corvanel {
namespace {

// Mount points whose statvfs outlived its deadline and has not returned yet.
std::mutex stuckMu;
std::set<std::string> stuckMounts;

bool isStuck(const std::string& mountPoint) {
  const std::lock_guard lock(stuckMu);
  return stuckMounts.contains(mountPoint);
}

// One helper thread's work list, shared with the collector until both are done with it.
struct Job {
  std::vector<std::string> mounts;
  StatMountFn statMount;
  std::mutex mu;
  std::condition_variable done;
  std::vector<std::optional<Result<DiskSpace>>> results;
  std::size_t abandonedAt = SIZE_MAX;  // the collector gave up here; the thread stops after it
};

void runJob(const std::shared_ptr<Job>& job) {
  for (std::size_t i = 0; i < job->mounts.size(); ++i) {
    Result<DiskSpace> r = job->statMount(job->mounts[i]);
    const std::lock_guard lock(job->mu);
    job->results[i] = std::move(r);
    if (job->abandonedAt == i) {
      const std::lock_guard stuckLock(stuckMu);
      stuckMounts.erase(job->mounts[i]);
      return;
    }
    job->done.notify_all();
  }
}

}  // namespace

Result<DiskSpace> statvfsSpace(const std::string& mountPoint) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(mountPoint.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errnoText(errno));
  DiskSpace d;
  const std::uint64_t frsize = st.f_frsize;
  d.total = st.f_blocks * frsize;
  d.free = st.f_bavail * frsize;
  d.used = (st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0) * frsize;
  const double usable = static_cast<double>(d.used) + static_cast<double>(d.free);
  d.usedPercent = usable > 0 ? static_cast<double>(d.used) / usable * 100 : 0;
  return d;
}

std::vector<Result<DiskSpace>> statMountsWithDeadline(const std::vector<std::string>& mountPoints,
                                                      const StatMountFn& statMount,
                                                      std::chrono::milliseconds deadline) {
  std::vector<Result<DiskSpace>> out(mountPoints.size(), fail("timed out"));
  std::size_t next = 0;
  while (next < mountPoints.size()) {
    // The mounts from `next` on that are not known to hang go to a fresh helper thread.
    auto job = std::make_shared<Job>();
    job->statMount = statMount;
    std::vector<std::size_t> index;
    for (std::size_t i = next; i < mountPoints.size(); ++i) {
      if (isStuck(mountPoints[i])) continue;
      job->mounts.push_back(mountPoints[i]);
      index.push_back(i);
    }
    if (job->mounts.empty()) break;
    job->results.resize(job->mounts.size());
    // A thread kept from the last pass when there is one; a mount that hangs keeps its own.
    static ReusedThreads* const helpers = new ReusedThreads(1, std::chrono::minutes(10));
    if (!helpers->run([job] { runJob(job); })) {
      runJob(job);  // no thread to be had: ask in place rather than not at all
    }
    next = mountPoints.size();
    std::unique_lock lock(job->mu);
    for (std::size_t k = 0; k < job->mounts.size(); ++k) {
      if (job->done.wait_for(lock, deadline, [&] { return job->results[k].has_value(); })) {
        out[index[k]] = std::move(*job->results[k]);
        continue;
      }
      // Left behind: the thread stops after this call, the rest go to a new thread.
      job->abandonedAt = k;
      {
        const std::lock_guard stuckLock(stuckMu);
        stuckMounts.insert(job->mounts[k]);
      }
      next = index[k] + 1;
      break;
    }
  }
  return out;
}

}  // namespace corvanel
