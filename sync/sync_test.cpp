/*
 * Drives each synchronization helper from several threads at once and checks what the other side
 * observes. Timing carries most of these tests: a short sleep gives a thread time to block or park
 * before the main thread acts, and bounded polling loops (so many rounds of a few milliseconds)
 * give slow machines room before an assertion fails. The pool tests also count named threads under
 * /proc to watch workers come and go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/defer.h"
#include "sync/error.h"
#include "sync/future.h"
#include "sync/handoff.h"
#include "sync/mutex.h"
#include "sync/node_cache.h"
#include "sync/pool.h"
#include "sync/signal.h"
#include "sync/tasks.h"

using namespace std::chrono_literals;

namespace {

TEST(HandOff, SenderWaitsForReceiver) {
  kit::HandOff<int> h;
  std::atomic<bool> sent{false};
  // The sender stays inside Send until Receive takes the value, so after the 20 ms sleep `sent`
  // must still be false.
  std::jthread sender([&] {
    EXPECT_TRUE(h.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // nobody has taken the value yet
  EXPECT_EQ(h.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(HandOff, EveryValueArrivesOnceInSenderOrder) {
  kit::HandOff<int> h;
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(h.Send(s * kEach + i));
    });
  std::vector<int> last(kSenders, -1);
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto v = h.Receive();
    ASSERT_TRUE(v);
    int s = *v / kEach, i = *v % kEach;
    // Each Send returns only after its value is taken, so one sender's values arrive in increasing
    // order. With 2000 receives in all, each sender's last index ending at 499 means every value
    // arrived exactly once.
    EXPECT_GT(i, last[s]);
    last[s] = i;
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(last[s], kEach - 1);
}

TEST(HandOff, CloseWakesBothSides) {
  {
    kit::HandOff<int> h;
    // The jthread joins at the end of the block, before `h` is destroyed, so Close must wake the
    // blocked Receive or the test hangs.
    std::jthread receiver([&] { EXPECT_FALSE(h.Receive().has_value()); });
    std::this_thread::sleep_for(10ms);
    h.Close();
  }
  {
    kit::HandOff<int> h;
    std::jthread sender([&] { EXPECT_FALSE(h.Send(1)); });  // withdrawn by the close
    std::this_thread::sleep_for(10ms);
    h.Close();
    sender.join();
    // After the close both calls return at once: the withdrawn value was cleared from the slot.
    EXPECT_FALSE(h.Send(2));
    EXPECT_FALSE(h.Receive().has_value());
  }
}

TEST(HandOff, StopTokenCancelsWaits) {
  kit::HandOff<int> h;
  std::stop_source stop;
  std::jthread sender([&] { EXPECT_FALSE(h.Send(1, stop.get_token())); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  sender.join();
  // The withdrawn value is not left behind for a later receiver.
  std::stop_source stop2;
  stop2.request_stop();
  // With the token already stopped, Receive returns only what the slot holds. A value left behind
  // by the withdrawn Send would come back here.
  EXPECT_FALSE(h.Receive(stop2.get_token()).has_value());
}

TEST(HandOff, ReceiveUntilTellsATimeOutFromAValueAndAClose) {
  kit::HandOff<int> h;
  // A time-out and a close both return nothing; only Closed() tells them apart.
  EXPECT_FALSE(h.ReceiveUntil(std::chrono::steady_clock::now() + 10ms).has_value());
  EXPECT_FALSE(h.Closed());
  std::jthread sender([&] { EXPECT_TRUE(h.Send(5)); });
  EXPECT_EQ(h.ReceiveUntil(std::chrono::steady_clock::now() + 10s), 5);
  sender.join();
  h.Close();
  EXPECT_FALSE(h.ReceiveUntil(std::chrono::steady_clock::now() + 10s).has_value());
  EXPECT_TRUE(h.Closed());
}

TEST(Signal, WakesEveryWaiterAndStaysFired) {
  kit::Signal s;
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      s.Wait();
      ++woke;
    });
  // The signal has not fired yet, so this times out after 5 ms while the eight waiters stay
  // blocked.
  EXPECT_FALSE(s.WaitFor(5ms));
  s.Fire();
  s.Fire();
  // Clearing the vector joins all eight waiters, so `woke` is final when it is read. The second
  // Fire is a no-op.
  waiters.clear();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(TaskGroup, WaitsForEveryTaskAndPassesStop) {
  std::atomic<int> done{0};
  {
    kit::TaskGroup g;
    for (int i = 0; i < 16; ++i) g.Spawn([&] { ++done; });
    // TaskGroup hands its stop token to any callable that accepts one; this task loops until
    // RequestStop, so Wait covers it too.
    g.Spawn([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ++done;
    });
    g.RequestStop();
    g.Wait();
    EXPECT_EQ(g.Running(), 0u);
  }
  EXPECT_EQ(done.load(), 17);
}

TEST(Pool, BlockingJobsDoNotHoldBackLaterOnes) {
  kit::Pool pool;
  kit::Signal release;
  std::atomic<int> quick{0};
  // These four jobs hold their workers until `release` fires. If the standing workers are all
  // held, the quick jobs run only after the supervisor adds a worker.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { release.Wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ++quick; }));
  for (int i = 0; i < 500 && quick < 100; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(quick.load(), 100);
  // Firing lets the blocked jobs return, so the pool's destructor, which waits for running jobs,
  // can finish.
  release.Fire();
}

TEST(Pool, BoundsAndShutdown) {
  kit::Pool pool({.maxThreads = 1, .maxQueued = 2});
  kit::Signal release;
  ASSERT_TRUE(pool.Submit([&] { release.Wait(); }));
  // The sleep lets the single worker take the blocking job, so that job no longer counts toward
  // maxQueued.
  std::this_thread::sleep_for(10ms);  // the one worker is busy now
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_TRUE(pool.Submit([] {}));
  // Two jobs are already queued, and Submit refuses once the queue holds maxQueued (2).
  EXPECT_FALSE(pool.Submit([] {}));  // queue full
  release.Fire();
  pool.Shutdown();
  EXPECT_FALSE(pool.Submit([] {}));
}

// Jobs submitted from many threads, some while the workers are parked and some
// while they watch the queue: each runs exactly once and none waits for a wake
// that never comes.
TEST(Pool, EveryJobRunsOnceWhetherWorkersWatchOrPark) {
  kit::Pool pool;
  constexpr int kSubmitters = 4, kEach = 2000;
  std::vector<std::atomic<int>> ran(kSubmitters * kEach);
  std::atomic<int> done{0};
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kSubmitters; ++t)
      submitters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each job increments its own slot, so a job that runs twice or never shows up in `ran`.
          ASSERT_TRUE(pool.Submit([&, n = t * kEach + i] {
            ++ran[n];
            ++done;
          }));
          // Now and then long enough for idle workers to park.
          if (i % 200 == 0) std::this_thread::sleep_for(kit::kSpinBudget * 3);
        }
      });
  }
  // Polls for up to 5 s, because jobs may still be queued after the submitters return.
  for (int i = 0; i < 1000 && done < kSubmitters * kEach; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(done.load(), kSubmitters * kEach);
  for (auto& r : ran) EXPECT_EQ(r.load(), 1);
}

// The threads of this process named as pool workers.
std::size_t poolWorkers() {
  // Counts threads by their comm name, so it sees only threads the pool named.
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    n += name == kit::Pool::kWorkerName;
  }
  return n;
}

// Workers added while every worker is held by a blocking job leave once idle; the
// standing ones stay however long the pool idles.
TEST(Pool, OnlyTheStandingWorkersOutlastAnIdleSpell) {
  constexpr auto kIdleExit = 100ms;
  kit::Pool pool({.idleExit = kIdleExit});
  const std::size_t standing = kit::Pool::StandingWorkers();
  // Three more blocking jobs than standing workers, so every job can start only once the
  // supervisor adds workers above the floor.
  const std::size_t blocking = standing + 3;
  kit::Signal release;
  std::atomic<std::size_t> started{0};
  for (std::size_t i = 0; i < blocking; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      release.Wait();
    }));
  }
  for (int i = 0; i < 2500 && started < blocking; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(started.load(), blocking);
  EXPECT_GE(poolWorkers(), blocking);  // a slow start may bring one more

  release.Fire();
  // The added workers leave only after waiting idleExit (100 ms) with nothing queued.
  for (int i = 0; i < 2500 && poolWorkers() > standing; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(poolWorkers(), standing);
  std::this_thread::sleep_for(kIdleExit * 3);
  EXPECT_EQ(poolWorkers(), standing);
}

TEST(Pool, ParkedWorkerWakesForALoneJob) {
  kit::Pool pool;
  for (int round = 0; round < 50; ++round) {
    // Sleeping for twice the spin budget lets every worker stop watching the queue and park, so
    // each lone job tests Submit's wake of an idle worker.
    std::this_thread::sleep_for(kit::kSpinBudget * 2);  // every worker has parked
    auto p = std::make_shared<kit::Promise<int>>();
    auto f = p->GetFuture();
    // The job holds the promise by shared_ptr, so the promise outlives the loop round even if the
    // job runs late.
    ASSERT_TRUE(pool.Submit([p, round] { p->Set(round); }));
    ASSERT_TRUE(f.WaitFor(5s)) << "round " << round;
    EXPECT_EQ(f.Get(), round);
  }
}

TEST(Future, ValueArrivesWhetherSetBeforeDuringOrAfterTheWait) {
  // Setters delayed around the waiter's spin budget: the hand-over from watching to
  // parking must never lose a value.
  const std::chrono::microseconds delays[] = {
      0us, 1us, kit::kSpinBudget / 2, kit::kSpinBudget, kit::kSpinBudget * 2, 2ms};
  // The delays fall before, inside and beyond the waiter's spin budget, so the value lands while
  // the waiter is watching, switching to parking, or parked.
  for (auto delay : delays) {
    for (int i = 0; i < 20; ++i) {
      kit::Promise<std::string> p;
      auto f = p.GetFuture();
      std::jthread setter([&] {
        std::this_thread::sleep_for(delay);
        p.Set("v" + std::to_string(i));
      });
      ASSERT_TRUE(f.WaitFor(5s)) << delay.count() << "us";
      EXPECT_TRUE(f.Ready());
      EXPECT_EQ(f.Get(), "v" + std::to_string(i));
    }
  }
}

TEST(Future, WaitForTimesOutThenStillReceives) {
  kit::Promise<int> p;
  auto f = p.GetFuture();
  // A timed-out wait leaves the future usable; the later Get still receives the value.
  EXPECT_FALSE(f.WaitFor(2ms));
  EXPECT_FALSE(f.Ready());
  std::jthread setter([&] { p.Set(5); });
  EXPECT_EQ(f.Get(), 5);
}

namespace {
// Counts notify_one calls so the test can see exactly when a deferred wake is delivered.
struct CountingCondVar {
  int notified = 0;
  void notify_one() { ++notified; }
};
}  // namespace

TEST(WakeScope, WakesWaitForTheOutermostScope) {
  CountingCondVar cv;
  kit::NotifyOneSoon(cv);  // no scope: at once
  EXPECT_EQ(cv.notified, 1);
  {
    kit::WakeScope outer;
    {
      kit::WakeScope inner;
      kit::NotifyOneSoon(cv);
    }
    kit::NotifyOneSoon(cv);
    // Both wakes inside the scopes are held until the outer scope ends: the count stays at 1 here
    // and reaches 3 after.
    EXPECT_EQ(cv.notified, 1);
  }
  EXPECT_EQ(cv.notified, 3);
}

TEST(NodeCache, ErasedNodesAreReused) {
  using Map = std::map<int, std::string>;
  Map m;
  kit::NodeCache<Map> cache;
  auto [it, added] = cache.Emplace(m, 1, "one");
  ASSERT_TRUE(added);
  const std::string* first = &it->second;
  EXPECT_TRUE(cache.Erase(m, 1));
  EXPECT_FALSE(cache.Erase(m, 1));
  EXPECT_TRUE(m.empty());
  auto [it2, added2] = cache.Emplace(m, 2, "two");
  ASSERT_TRUE(added2);
  // The erased node was kept and reused, so the new value sits at the same address.
  EXPECT_EQ(&it2->second, first);  // the same allocation
  EXPECT_EQ(it2->second, "two");
  // A key already present is refused and the existing value kept.
  auto [it3, added3] = cache.Emplace(m, 2, "again");
  EXPECT_FALSE(added3);
  EXPECT_EQ(it3->second, "two");
}

TEST(AdaptiveMutex, ExcludesUnderContention) {
  kit::AdaptiveMutex mu;
  long counter = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 50000; ++i) {
          std::lock_guard lock(mu);
          ++counter;
        }
      });
  }
  // Four threads each add 50000, so any lost update leaves the counter below 200000.
  EXPECT_EQ(counter, 200000);
}

TEST(Error, ResultCarriesValueOrError) {
  kit::Result<int> good = 3;
  kit::Result<int> bad = kit::Error("uri.x", "broken");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().uri, "uri.x");
  // As this expectation shows, ErrnoError's text joins the context and the errno's system message
  // with a colon.
  EXPECT_EQ(kit::ErrnoError("open x", ENOENT).text, "open x: No such file or directory");
}

}  // namespace
