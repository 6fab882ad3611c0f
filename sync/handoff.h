// Rendezvous hand-off: the sender waits until a receiver has taken its value.
//
// Used where a producer must know that the consumer has the value before it goes
// on (snapshots, events, status records between the router's tasks). A closed
// hand-off refuses senders and, once drained, wakes receivers with nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kit {

// Thread-safe; any number of senders and receivers. Never call Send while holding
// a lock that the receiving task needs.
template <class T>
class HandOff {
 public:
  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Blocks until a receiver has taken the value. Returns false, with the value
  // not delivered, when the hand-off is closed or `stop` is requested first.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    // One value in the slot at a time: wait for the previous sender's rendezvous.
    if (!cv_.wait(lock, stop, [&] { return closed_ || !full_; })) return false;
    if (closed_) return false;
    slot_.emplace(std::move(value));
    full_ = true;
    const std::uint64_t ticket = ++sent_;
    cv_.notify_all();
    // Wait for a receiver to take this exact value.
    const bool taken = cv_.wait(lock, stop, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Withdrawn: closed or stopped before anyone took it.
    (void)taken;
    slot_.reset();
    full_ = false;
    --sent_;
    cv_.notify_all();
    return false;
  }

  // Blocks until a value arrives. Returns nothing when closed or stopped.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return full_ || closed_; })) return std::nullopt;
    return takeLocked();
  }

  // As Receive, but gives up at `deadline` too; Closed() tells a close from a time-out.
  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline,
                                std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, stop, deadline, [&] { return full_ || closed_; }))
      return std::nullopt;
    return takeLocked();
  }

  // Wakes every waiter; later sends fail and receives return nothing. A value in
  // flight at the moment of closing is withdrawn (its Send returns false).
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // The value in the slot, if any, handed over to the caller. Holds mu_.
  std::optional<T> takeLocked() {
    if (!full_) return std::nullopt;
    std::optional<T> out(std::in_place, std::move(*slot_));
    slot_.reset();
    full_ = false;
    taken_ = sent_;
    cv_.notify_all();
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  bool full_ = false;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace kit
