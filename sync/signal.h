// One-shot signal: fired once, waited on by any number of tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kit {

// Thread-safe. Fire() is idempotent; every waiter, present and future, returns once fired.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Fire() {
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
    }
    cv_.notify_all();
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // Returns true when fired, false when the stop was requested first.
  bool Wait(std::stop_token stop) const {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return fired_; });
  }

  // Returns true when fired within the timeout.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace kit
