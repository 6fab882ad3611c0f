#include "sync/pool.h"

#include <algorithm>

namespace kit {

Pool::Pool() : Pool(Options{}) {}

Pool::Pool(Options options)
    : options_(options),
      // Few standing workers: short jobs are served best by a small crowd (every
      // extra thread contends for the same locks); the supervisor adds workers
      // when jobs block.
      coreWorkers_(std::min<std::size_t>(options.maxThreads,
                                         std::max(2u, std::thread::hardware_concurrency() / 4))) {
  supervisor_ = std::jthread([this](std::stop_token st) { supervisorLoop(st); });
}

Pool::~Pool() { Shutdown(); }

void Pool::startWorkerLocked() {
  ++threads_;
  std::thread([this] { workerLoop(); }).detach();
}

bool Pool::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (shutdown_ || jobs_.size() >= options_.maxQueued) return false;
  jobs_.push_back({std::move(job), Clock::now()});
  if (idle_ >= jobs_.size()) {
    lock.unlock();
    work_.notify_one();
  } else if (threads_ < coreWorkers_) {
    startWorkerLocked();
  } else if (supervisorParked_) {
    // Every worker is busy: if they stay busy, the supervisor adds one. It is
    // woken once per busy spell, not per job.
    supervisorParked_ = false;
    lock.unlock();
    starving_.notify_one();
  }
  return true;
}

void Pool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty() && !shutdown_) {
      ++idle_;
      const bool woke = work_.wait_for(lock, options_.idleExit,
                                       [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      // Workers above the core count leave once idle for long.
      if (!woke && threads_ > coreWorkers_) break;
      continue;
    }
    if (shutdown_) break;
    Job job = std::move(jobs_.front().job);
    jobs_.pop_front();
    lastTaken_ = Clock::now();
    lock.unlock();
    job();
    job = nullptr;  // release captures before taking the lock again
    lock.lock();
  }
  if (--threads_ == 0) exited_.notify_all();
}

void Pool::supervisorLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (jobs_.empty()) {
      supervisorParked_ = true;
      starving_.wait(lock, stop, [&] { return !supervisorParked_; });
      continue;
    }
    // Starving: jobs wait and no worker has taken one for a whole interval, so every
    // worker is held by a job that blocks. A deep queue that moves is not starving.
    const auto now = Clock::now();
    const auto waited = now - std::max(jobs_.front().since, lastTaken_);
    if (waited >= options_.starvation && idle_ == 0 && threads_ < options_.maxThreads) {
      startWorkerLocked();
      // Give the new worker time to take a job before judging again.
      starving_.wait_for(lock, stop, options_.starvation, [] { return false; });
    } else {
      starving_.wait_for(lock, stop, options_.starvation - waited, [] { return false; });
    }
  }
}

void Pool::Shutdown() {
  supervisor_.request_stop();
  if (supervisor_.joinable()) supervisor_.join();
  std::deque<Queued> dropped;
  std::unique_lock lock(mu_);
  shutdown_ = true;
  dropped.swap(jobs_);
  work_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
  // `dropped` is destroyed here, outside the lock: captured state may be heavy.
}

}  // namespace kit
