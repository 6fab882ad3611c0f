#include "sync/pool.h"

#include <thread>

namespace kit {

Pool::Pool(std::size_t maxThreads, std::size_t maxQueued, std::chrono::milliseconds idleExit)
    : maxThreads_(maxThreads), maxQueued_(maxQueued), idleExit_(idleExit) {}

Pool::~Pool() { Shutdown(); }

bool Pool::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (shutdown_ || jobs_.size() >= maxQueued_) return false;
  jobs_.push_back(std::move(job));
  // Only start a thread when the idle workers cannot take every queued job.
  if (idle_ >= jobs_.size() || threads_ >= maxThreads_) {
    lock.unlock();
    work_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { workerLoop(); }).detach();
  return true;
}

void Pool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (jobs_.empty() && !shutdown_) {
      ++idle_;
      const bool woke = work_.wait_for(lock, idleExit_, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (!woke) break;
    }
    if (jobs_.empty() || shutdown_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  if (--threads_ == 0) exited_.notify_all();
}

void Pool::Shutdown() {
  std::deque<Job> dropped;
  std::unique_lock lock(mu_);
  shutdown_ = true;
  dropped.swap(jobs_);
  work_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
  // `dropped` is destroyed here, outside the lock: captured state may be heavy.
}

}  // namespace kit
