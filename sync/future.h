// A one-shot value slot: one side sets the value once, the other waits for it.
//
// std::promise pays a futex system call on every set_value (std::call_once), and a
// parked waiter costs another pair; on a virtual machine each is worth several
// round trips through the router. Here setting is an atomic store, plus a wake
// only when a waiter has actually parked, and a waiter watches the slot for a
// moment before it parks, since most answers arrive within microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sync/spin.h"

namespace kit {

namespace detail {

template <class T>
struct Slot {
  std::atomic<bool> ready{false};
  std::atomic<int> parked{0};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;

  void set(T v) {
    value.emplace(std::move(v));
    ready.store(true, std::memory_order_seq_cst);
    // Pairs with the waiter's increment before its last look at `ready`: either it
    // sees the value, or this sees it parked and wakes it under the lock.
    if (parked.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    }
  }

  // Waits until ready or `deadline`; returns whether ready.
  template <class Deadline>
  bool wait(const Deadline* deadline) {
    if (SpinUntil([&] { return ready.load(std::memory_order_acquire); })) return true;
    std::unique_lock lock(mu);
    parked.fetch_add(1, std::memory_order_seq_cst);
    bool ok = true;
    while (!ready.load(std::memory_order_seq_cst)) {
      if (!deadline) {
        cv.wait(lock);
      } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        ok = ready.load(std::memory_order_seq_cst);
        break;
      }
    }
    parked.fetch_sub(1, std::memory_order_relaxed);
    return ok;
  }
};

}  // namespace detail

template <class T>
class Promise;

// The waiting side. Move-only; Get() may be called once.
template <class T>
class Future {
 public:
  Future() = default;
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;

  bool Valid() const { return slot_ != nullptr; }
  bool Ready() const { return slot_ && slot_->ready.load(std::memory_order_acquire); }

  void Wait() const { slot_->template wait<std::chrono::steady_clock::time_point>(nullptr); }

  // Returns true when the value has arrived within `timeout`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return slot_->wait(&deadline);
  }

  // Waits for the value and takes it.
  T Get() {
    Wait();
    auto slot = std::move(slot_);
    return std::move(*slot->value);
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Slot<T>> slot_;
};

// The setting side. Move-only; Set() must be called exactly once (a promise
// dropped unset leaves its future waiting forever, so owners fail it instead).
template <class T>
class Promise {
 public:
  Promise() : slot_(std::make_shared<detail::Slot<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) noexcept = default;

  Future<T> GetFuture() const { return Future<T>(slot_); }
  void Set(T value) { slot_->set(std::move(value)); }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

}  // namespace kit
