// An elastic pool of worker threads: each submitted job runs at once on a thread
// of its own, reusing an idle worker where one waits and starting a new one
// otherwise. Jobs may block for long (a procedure handler may wait 20 seconds)
// without delaying the jobs submitted after them, and a burst of short jobs does
// not pay for a thread start each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kit {

// Thread-safe. Submit never blocks. `maxThreads` bounds the workers; jobs beyond it
// queue until a worker is free, up to `maxQueued`, past which Submit refuses.
// The destructor waits for running jobs and drops queued ones that never started.
class Pool {
 public:
  using Job = std::function<void()>;

  explicit Pool(std::size_t maxThreads = 512, std::size_t maxQueued = 65536,
                std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Returns false when the pool is shutting down or the queue is full.
  bool Submit(Job job);

  // Stops accepting jobs, drops queued ones and waits for the running ones.
  void Shutdown();

 private:
  void workerLoop();

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace kit
