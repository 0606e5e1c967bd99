#include "base/reused_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/runtime.h"

namespace corvanel {

struct ReusedThreads::Shared {
  std::size_t keep;
  std::chrono::milliseconds idle;
  std::mutex mu;
  std::condition_variable cv;
  // Jobs handed to waiting threads; each took one waiting thread off `waiting` when queued.
  std::deque<std::function<void()>> queued;
  std::size_t waiting = 0;
  bool closed = false;  // the owner has gone: no more jobs come
};

namespace {

// A thread's life: its first job, then as many as come while it waits.
void serve(const std::shared_ptr<ReusedThreads::Shared>& s, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before the thread counts as waiting
    std::unique_lock lock(s->mu);
    if (s->closed || s->waiting >= s->keep) return;
    ++s->waiting;
    s->cv.wait_for(lock, s->idle, [&] { return !s->queued.empty() || s->closed; });
    if (s->queued.empty()) {
      --s->waiting;
      return;
    }
    job = std::move(s->queued.front());
    s->queued.pop_front();
  }
}

}  // namespace

ReusedThreads::ReusedThreads(std::size_t keep, std::chrono::milliseconds idle)
    : shared_(std::make_shared<Shared>()) {
  shared_->keep = keep;
  shared_->idle = idle;
}

ReusedThreads::~ReusedThreads() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
}

Status ReusedThreads::run(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->waiting > 0) {
      --shared_->waiting;
      shared_->queued.push_back(std::move(job));
      shared_->cv.notify_one();
      return {};
    }
  }
  auto started =
      startThread([s = shared_, job = std::move(job)]() mutable { serve(s, std::move(job)); });
  if (!started) return std::unexpected(started.error());
  started->detach();
  return {};
}

std::size_t ReusedThreads::waiting() const {
  std::lock_guard lock(shared_->mu);
  return shared_->waiting;
}

}  // namespace corvanel
