// Back-pressure for a subscriber that must not lose events.
//
// An in-process session that must never lose an event (the router's logging
// component) counts here the events queued for it. While the count is over the
// high mark, the router holds back every session that publishes to it: an
// in-process publisher waits in its publish, and a connection stops reading, so
// that TCP slows the remote publisher down. They go on once the subscriber has
// worked its queue down to the low mark, or has ended. Memory stays bounded: each
// held publisher adds at most the message it was held for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wamp {

// Thread-safe.
class Backlog {
 public:
  Backlog(std::size_t high, std::size_t low) : high_(high), low_(low) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // -- The subscriber's side ----------------------------------------------------
  void Added() { count_.fetch_add(1); }
  void Handled() {
    if (count_.fetch_sub(1) - 1 <= low_ && waiting_.load()) release();
  }
  // The subscriber has ended: nobody is held from now on.
  void Close() {
    closed_.store(true);
    release();
  }
  // The thread that handles the events: it is never held itself.
  void SetConsumer(std::thread::id id) { consumer_.store(id); }

  // -- The router's and the publishers' side -------------------------------------
  bool Over() const { return count_.load(std::memory_order_relaxed) > high_ && !closed_.load(); }

  // Runs `resume` once the backlog is down to the low mark or closed: at once, on
  // this thread, when it already is; else on the thread that brings it down, so
  // `resume` must return at once.
  void WhenCaughtUp(std::function<void()> resume) {
    {
      std::lock_guard lock(mu_);
      waiting_.store(true);  // before the look at the count: see Handled
      if (!caughtUp()) {
        resumes_.push_back(std::move(resume));
        return;
      }
    }
    resume();
  }

  // Waits until the backlog is down to the low mark or closed. Returns at once on
  // the consumer's own thread, which would otherwise wait for itself.
  void Wait() {
    if (consumer_.load() == std::this_thread::get_id()) return;
    std::unique_lock lock(mu_);
    const std::uint64_t generation = generation_;
    waiting_.store(true);  // before the look at the count: see Handled
    // A release lets every waiter go, even when the count has risen again since.
    caughtUp_.wait(lock, [&] { return generation_ != generation || caughtUp(); });
  }

 private:
  bool caughtUp() const { return closed_.load() || count_.load() <= low_; }

  void release() {
    std::vector<std::function<void()>> resumes;
    {
      std::lock_guard lock(mu_);
      if (!caughtUp()) return;
      ++generation_;
      waiting_.store(false);
      resumes.swap(resumes_);
      caughtUp_.notify_all();
    }
    for (auto& r : resumes) r();
  }

  const std::size_t high_;
  const std::size_t low_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> waiting_{false};  // someone waits or is to be resumed
  std::atomic<std::thread::id> consumer_{};
  std::mutex mu_;
  std::condition_variable caughtUp_;
  std::uint64_t generation_ = 0;  // releases so far
  std::vector<std::function<void()>> resumes_;
};

}  // namespace wamp
