// Counted detached tasks: threads that nobody joins one by one, but whose
// completion can be awaited as a group (at shutdown).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kit {

// Thread-safe. Each Spawn starts a detached thread; Wait blocks until every task
// spawned so far has returned. RequestStop asks them all to stop through the
// stop_token each receives. The group must outlive its tasks: destroy it only
// after Wait (the destructor waits too).
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    RequestStop();
    Wait();
  }

  template <class F>
  void Spawn(F&& fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::forward<F>(fn), token = stop_.get_token()]() mutable {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        fn(token);
      } else {
        fn();
      }
      Done();
    }).detach();
  }

  void RequestStop() { stop_.request_stop(); }
  std::stop_token StopToken() const { return stop_.get_token(); }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

  std::size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  void Done() {
    // Notify under the lock: a waiter may destroy the group as soon as it sees zero.
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
  std::stop_source stop_;
};

}  // namespace kit
