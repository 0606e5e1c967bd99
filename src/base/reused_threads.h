// Detached threads kept for reuse. A job runs on a thread of its own, as on a detached
// std::thread, but a thread whose job has returned waits a while for the next job instead of
// ending: a pass every minute would otherwise pay a thread start and a fresh stack's page
// faults each time. A job that never returns keeps its thread, as a detached thread would.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"

namespace corvanel {

class ReusedThreads {
 public:
  // At most `keep` threads wait for a job at once; one that has waited `idle` ends.
  ReusedThreads(std::size_t keep, std::chrono::milliseconds idle);
  // Waiting threads end; busy ones end after their job. Waits for none of them.
  ~ReusedThreads();
  ReusedThreads(const ReusedThreads&) = delete;
  ReusedThreads& operator=(const ReusedThreads&) = delete;

  // Hands job to a waiting thread, or starts one for it (startThread in base/runtime.h). The
  // failure is that of a thread start the system refused; the job has not run then.
  [[nodiscard]] Status run(std::function<void()> job);

  // Threads waiting for a job now (tests).
  std::size_t waiting() const;

  struct Shared;  // opaque; kept alive by every thread that uses it

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvanel
