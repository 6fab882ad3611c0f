// An elastic pool of worker threads for jobs that may block.
//
// Each job starts promptly even when every worker is busy with a job that blocks
// (a procedure handler may wait 20 seconds): while jobs wait and no worker has
// taken one for a `starvation` interval, a supervisor adds a worker. Short jobs, the
// common case, are served by a few standing workers, so a burst of them costs
// neither a thread start each nor a crowd of threads contending for the same
// locks. Idle workers above that floor exit after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kit {

// Thread-safe. Submit never blocks. `maxThreads` bounds the workers; jobs queue
// up to `maxQueued`, past which Submit refuses. The destructor drops jobs that
// have not started and waits for the running ones.
class Pool {
 public:
  using Job = std::function<void()>;

  struct Options {
    std::size_t maxThreads = 1024;
    std::size_t maxQueued = 1 << 20;
    std::chrono::microseconds starvation{500};
    std::chrono::milliseconds idleExit{30000};
  };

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

  const Options options_;
  const std::size_t coreWorkers_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::condition_variable_any starving_;
  std::deque<Queued> jobs_;
  Clock::time_point lastTaken_;  // when a worker last took a job
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
  bool supervisorParked_ = false;
  std::jthread supervisor_;
};

}  // namespace kit
