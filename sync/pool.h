// An elastic pool of worker threads for jobs that may block.
//
// Each job starts promptly even when every worker is busy with a job that blocks
// (a procedure handler may wait 20 seconds): while jobs wait and no worker has
// taken one for a `starvation` interval, a supervisor adds a worker. Short jobs, the
// common case, are served by a few standing workers, so a burst of them costs
// neither a thread start each nor a crowd of threads contending for the same
// locks. A worker that runs out of jobs watches the queue briefly before it
// parks, and claims a job by a counter before it takes the lock. The standing
// workers start as jobs first need them and stay until shutdown; idle workers
// above that floor exit after a while.
//
// Workers are named "pool-worker" (the supervisor "pool-supervisor"), as top -H,
// gdb and /proc/<pid>/task/<tid>/comm show them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sync/mutex.h"
#include "sync/spin.h"

namespace kit {

// Thread-safe. Submit never blocks; inside a kit::WakeScope its wake-up of a
// parked worker waits for the scope's end, so the pool must outlive the scope. `maxThreads` bounds
// the workers; jobs queue up to `maxQueued`, past which Submit refuses. The destructor drops jobs
// that have not started and waits for the running ones.
class Pool {
 public:
  using Job = std::function<void()>;

  struct Options {
    std::size_t maxThreads = 1024;
    std::size_t maxQueued = 1 << 20;
    std::chrono::microseconds starvation{500};
    std::chrono::milliseconds idleExit{30000};
    // How long a worker that has run out of jobs watches the queue before parking.
    std::chrono::microseconds spin = kSpinBudget;
  };

  static constexpr char kWorkerName[] = "pool-worker";

  // How many workers a pool keeps however long it idles (fewer when `maxThreads`
  // is lower): a quarter of the hardware threads, at least two.
  static std::size_t StandingWorkers();

  Pool();
  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Returns false when the pool is shutting down or the queue is full.
  bool Submit(Job job);

  // Stops accepting jobs, drops queued ones and waits for the running ones.
  void Shutdown();

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    Job job;
    Clock::time_point since;
  };

  void workerLoop();
  void supervisorLoop(std::stop_token stop);
  void startWorkerLocked();
  bool tryClaim();  // takes one unclaimed job, if any, without the lock

  const Options options_;
  const std::size_t coreWorkers_;
  AdaptiveMutex mu_;
  std::condition_variable_any work_;
  std::condition_variable_any exited_;
  std::condition_variable_any starving_;
  std::deque<Queued> jobs_;
  Clock::time_point lastTaken_;  // when a worker last took a job
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;                   // parked, not yet woken
  std::size_t waking_ = 0;                 // woken by Submit, not yet running
  std::size_t spinning_ = 0;               // watching `unclaimed_` without the lock
  std::atomic<std::size_t> unclaimed_{0};  // queued jobs no worker has claimed yet
  bool shutdown_ = false;
  bool supervisorParked_ = false;
  std::jthread supervisor_;
};

}  // namespace kit
