// Wake-ups held back until a thread leaves a hot lock.
//
// The router hands messages to their receivers while it holds a realm's lock,
// and a receiver may have to wake a parked thread (a pool worker, an event
// thread). A wake is a system call; made under the lock, it stretches the lock's
// hold time many times over and every thread that wants the lock meanwhile parks
// too. A thread that takes such a lock opens a WakeScope first; wakes asked for
// inside it run once the outermost scope closes, after the lock is released.
#pragma once

#include <cstddef>
#include <vector>

namespace kit {

namespace detail {

struct PendingWake {
  void (*wake)(void*);
  void* target;
};

struct WakeQueue {
  int depth = 0;
  std::vector<PendingWake> pending;
};

inline thread_local WakeQueue wakeQueue;

}  // namespace detail

// Not copyable; scopes nest on one thread. The targets of wakes queued inside
// must outlive the outermost scope.
class WakeScope {
 public:
  WakeScope() { ++detail::wakeQueue.depth; }
  ~WakeScope() {
    auto& q = detail::wakeQueue;
    if (--q.depth > 0) return;
    for (const auto& w : q.pending) w.wake(w.target);  // notifies only: they queue nothing
    q.pending.clear();
  }
  WakeScope(const WakeScope&) = delete;
  WakeScope& operator=(const WakeScope&) = delete;
};

// cv.notify_one() now, or when this thread's outermost WakeScope closes.
template <class CondVar>
void NotifyOneSoon(CondVar& cv) {
  auto& q = detail::wakeQueue;
  if (q.depth == 0) {
    cv.notify_one();
    return;
  }
  q.pending.push_back({[](void* c) { static_cast<CondVar*>(c)->notify_one(); }, &cv});
}

}  // namespace kit
