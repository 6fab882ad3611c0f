// A mutex that spins briefly before it sleeps.
//
// For locks held only for a few hundred nanoseconds by several busy threads (the
// router's realm lock, a client's request table): a contended std::mutex parks the
// waiter at once, and a park and wake costs far more than the wait it avoids.
// glibc's adaptive kind spins only about a hundred rounds, less than one routing
// step, so the waiter first watches the lock itself (reading, not writing, its
// word) for up to a few microseconds.
#pragma once

#include <pthread.h>

#include "sync/spin.h"

namespace kit {

// Meets the standard Lockable requirements; use with std::lock_guard/unique_lock.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() {
    if (try_lock()) return;
    if (SpinUntil([&] { return !held() && try_lock(); }, kLockSpin)) return;
    pthread_mutex_lock(&mu_);
  }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  static constexpr std::chrono::microseconds kLockSpin{50};

  bool held() const { return __atomic_load_n(&mu_.__data.__lock, __ATOMIC_RELAXED) != 0; }

  pthread_mutex_t mu_;
};

}  // namespace kit
