#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sync/error.h"
#include "sync/handoff.h"
#include "sync/pool.h"
#include "sync/signal.h"
#include "sync/tasks.h"

using namespace std::chrono_literals;

namespace {

TEST(HandOff, SenderWaitsForReceiver) {
  kit::HandOff<int> h;
  std::atomic<bool> sent{false};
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
    EXPECT_GT(i, last[s]);
    last[s] = i;
  }
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(last[s], kEach - 1);
}

TEST(HandOff, CloseWakesBothSides) {
  {
    kit::HandOff<int> h;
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
  EXPECT_FALSE(h.Receive(stop2.get_token()).has_value());
}

TEST(Signal, WakesEveryWaiterAndStaysFired) {
  kit::Signal s;
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { s.Wait(); ++woke; });
  EXPECT_FALSE(s.WaitFor(5ms));
  s.Fire();
  s.Fire();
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
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { release.Wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { ++quick; }));
  for (int i = 0; i < 500 && quick < 100; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(quick.load(), 100);
  release.Fire();
}

TEST(Pool, BoundsAndShutdown) {
  kit::Pool pool({.maxThreads = 1, .maxQueued = 2});
  kit::Signal release;
  ASSERT_TRUE(pool.Submit([&] { release.Wait(); }));
  std::this_thread::sleep_for(10ms);  // the one worker is busy now
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_TRUE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Submit([] {}));  // queue full
  release.Fire();
  pool.Shutdown();
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(Error, ResultCarriesValueOrError) {
  kit::Result<int> good = 3;
  kit::Result<int> bad = kit::Error("uri.x", "broken");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().uri, "uri.x");
  EXPECT_EQ(kit::ErrnoError("open x", ENOENT).text, "open x: No such file or directory");
}

}  // namespace
