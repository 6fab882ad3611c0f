#include "sync/pool.h"

#include <pthread.h>

#include <algorithm>

#include "sync/defer.h"
#include "sync/spin.h"

namespace kit {

namespace {
constexpr std::chrono::milliseconds kSupervisorLinger{50};

void nameThisThread(const char* name) {
  ::pthread_setname_np(::pthread_self(), name);  // at most 15 bytes; a failure costs nothing
}
}  // namespace

std::size_t Pool::StandingWorkers() {
  return std::max(2u, std::thread::hardware_concurrency() / 4);
}

Pool::Pool() : Pool(Options{}) {}

Pool::Pool(Options options)
    : options_(options),
      // Few standing workers: short jobs are served best by a small crowd (every
      // extra thread contends for the same locks); the supervisor adds workers
      // when jobs block.
      coreWorkers_(std::min(options.maxThreads, StandingWorkers())) {
  supervisor_ = std::jthread([this](std::stop_token st) {
    nameThisThread("pool-supervisor");
    supervisorLoop(st);
  });
}

Pool::~Pool() {
  Shutdown();
}

void Pool::startWorkerLocked() {
  ++threads_;
  std::thread([this] {
    nameThisThread(kWorkerName);
    workerLoop();
  }).detach();
}

bool Pool::Submit(Job job) {
  std::unique_lock lock(mu_);
  if (shutdown_ || jobs_.size() >= options_.maxQueued) return false;
  jobs_.push_back({std::move(job), Clock::now()});
  const std::size_t unclaimed = unclaimed_.fetch_add(1, std::memory_order_release) + 1;
  if (spinning_ + waking_ >= unclaimed) {
    // Workers watching the queue, or already woken, will take it: no wake needed.
  } else if (idle_ > 0) {
    --idle_;
    ++waking_;
    lock.unlock();
    NotifyOneSoon(work_);
  } else if (threads_ < coreWorkers_) {
    startWorkerLocked();
  } else if (supervisorParked_) {
    // Every worker is busy: if they stay busy, the supervisor adds one. It is
    // woken once per busy spell, not per job.
    supervisorParked_ = false;
    lock.unlock();
    NotifyOneSoon(starving_);
  }
  return true;
}

bool Pool::tryClaim() {
  std::size_t n = unclaimed_.load(std::memory_order_acquire);
  while (n > 0) {
    if (unclaimed_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Pool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (shutdown_) break;
    if (!tryClaim()) {
      // Watch the queue for a moment before parking: a park and a wake cost far
      // more than a short job, and a busy submitter usually has the next one
      // ready. Only a worker that claims a job takes the lock, so watchers do not
      // stampede it.
      ++spinning_;
      lock.unlock();
      const bool claimed = SpinUntil([&] { return tryClaim(); }, options_.spin);
      lock.lock();
      --spinning_;
      if (!claimed) {
        if (shutdown_) break;
        if (unclaimed_.load(std::memory_order_relaxed) > 0) continue;
        ++idle_;
        const bool timedOut = work_.wait_for(lock, options_.idleExit) == std::cv_status::timeout;
        // A submitter that wakes a worker moves one from idle to waking; whichever
        // worker wakes first (even spuriously) takes that credit and looks again.
        if (waking_ > 0)
          --waking_;
        else
          --idle_;
        // Workers above the core count leave once idle for long.
        if (timedOut && unclaimed_.load(std::memory_order_relaxed) == 0 && threads_ > coreWorkers_)
          break;
        continue;
      }
      if (shutdown_) break;  // the queue was dropped after the claim
    }
    // A claim guarantees a queued job: claims never outnumber jobs.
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
  auto lastBusy = Clock::now();
  while (!stop.stop_requested()) {
    if (jobs_.empty()) {
      // Right after a busy spell, keep looking on a timer instead of parking: busy
      // spells come in bursts, and waking a parked supervisor would cost each
      // spell's submitter a system call.
      if (Clock::now() - lastBusy < kSupervisorLinger) {
        starving_.wait_for(lock, stop, options_.starvation, [] { return false; });
        continue;
      }
      supervisorParked_ = true;
      starving_.wait(lock, stop, [&] { return !supervisorParked_; });
      continue;
    }
    lastBusy = Clock::now();
    // Starving: jobs wait and no worker has taken one for a whole interval, so every
    // worker is held by a job that blocks. A deep queue that moves is not starving.
    const auto now = Clock::now();
    const auto waited = now - std::max(jobs_.front().since, lastTaken_);
    if (waited >= options_.starvation && idle_ + waking_ + spinning_ == 0 &&
        threads_ < options_.maxThreads) {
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
  unclaimed_.store(0, std::memory_order_relaxed);
  work_.notify_all();
  exited_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
  // `dropped` is destroyed here, outside the lock: captured state may be heavy.
}

}  // namespace kit
