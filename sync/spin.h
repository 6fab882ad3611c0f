// Brief busy-waiting before a thread parks.
//
// Parking a thread and waking it costs tens of microseconds on a virtual machine
// (two system calls and a trip through the scheduler), far more than the work
// most hand-offs in this process are waiting for. A waiter that expects its
// condition soon watches it for a bounded moment first, then parks as usual.
#pragma once

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kit {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// How long a waiter watches before it parks: a little longer than the slowest
// common hand-off, short enough that an idle process stays idle.
inline constexpr std::chrono::microseconds kSpinBudget{50};

// Calls `ready` until it returns true (then returns true) or `budget` has passed
// (then returns false).
template <class Ready>
bool SpinUntil(Ready&& ready, std::chrono::microseconds budget = kSpinBudget) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      CpuRelax();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

}  // namespace kit
