// The scale task against a simulated scale on a pseudo-terminal.
#include "plugins/morvath/scale.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "plugins/morvath/scale_sim.h"

using namespace std::chrono_literals;

namespace morvath {
namespace {

using testing::At;
using testing::Reply;
using testing::ScaleSim;
using Clock = std::chrono::steady_clock;

// Looks the ID up in the built-in table; the IDs below must match its keys exactly.
const scales::MorvathProfile& profile(const char* id) {
  return scales::KnownScales().at(id);
}

constexpr char kMettler[] = "Mettler-Toledo";
constexpr char kGse[] = "GSE 672/675 Counting Scale";

// Counts port openings on the way to the real serial port.
struct CountingOpener {
  // Shared, so every copy of the opener that get() hands out counts into the one counter the test
  // reads.
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  PortOpener get() const {
    // The pointer is captured by value, so the counter lives as long as any scale that holds this
    // opener.
    return [opened = opened](const std::string& name, const platform::SerialConfig& c) {
      ++*opened;
      return platform::OpenSerialPort(name, c);
    };
  }
};

// Builds a scale on the simulator's slave side with a default SerialConfig; a listener-free scale
// never opens the port between calls.
std::unique_ptr<Scale> makeScale(const ScaleSim& sim, const char* id,
                                 std::chrono::milliseconds pollRate = 2s,
                                 PortOpener opener = platform::OpenSerialPort) {
  return std::make_unique<Scale>(PortConfig{{}, sim.Port(), pollRate}, profile(id),
                                 std::move(opener));
}

// Each profile must send exactly its command and terminator and return the whole reply, terminator
// included, as RawValue.
TEST(ScaleTest, EveryProfileSendsItsCommandAndReadsItsReply) {
  const std::pair<const char*, std::string> cases[] = {
      {kMettler, "\x02  12.34N\r"},
      {"SMA SCP-0499", "\nZ1G      12.345lb \r"},
      {"MyWeigh", ":W   1.250kgS\r"},
      {kGse, "Gross 10.5 lb Tare 0.5 lb APW 0.25 lb Qty 40\n"},
  };
  for (const auto& [id, reply] : cases) {
    SCOPED_TRACE(id);
    ScaleSim sim(profile(id));
    sim.SetReply(At(reply));
    auto scale = makeScale(sim, id);
    Reading r = scale->Read();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->RawValue, reply);
    EXPECT_EQ(sim.Commands(), 1u);
    EXPECT_EQ(sim.Unexpected(), "") << "only the command and its terminator reach the scale";
  }
}

TEST(ScaleTest, RepliesSplitOverSeveralReadsAreJoinedInOrder) {
  ScaleSim sim(profile(kGse));
  // 46 bytes: more than one 32-byte read even when it came at once.
  sim.SetReply(Reply{{"Gross 10.5 lb ", "Tare 0.5 lb APW", " 0.25 lb Qty 40\n"}, 0ms, 50ms});
  auto scale = makeScale(sim, kGse);
  Reading r = scale->Read();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->RawValue, "Gross 10.5 lb Tare 0.5 lb APW 0.25 lb Qty 40\n");
  // The piece count comes from the joined text, "Qty 40", which no single chunk holds whole.
  EXPECT_EQ(r->PieceCount, 40);
}

TEST(ScaleTest, BytesAfterTheTerminatorAreDroppedAndDoNotReachTheNextReading) {
  ScaleSim sim(profile(kMettler));
  // Both replies arrive in one write; the reading ends at the first terminator and the rest is
  // left unread.
  sim.SetReply(At("\x02 1.5\r\x02 9.9\r"));
  auto scale = makeScale(sim, kMettler);
  Reading first = scale->Read();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->RawValue, "\x02 1.5\r");
  // Each reading opens the port afresh, so the second reading sees only this reply and not the
  // leftover from before.
  sim.SetReply(At("\x02 2.5\r"));
  Reading second = scale->Read();
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second->RawValue, "\x02 2.5\r");
}

TEST(ScaleTest, AReplyWithoutTerminatorEndsAfterTheQuietGapWhereTheProfileHasOne) {
  ScaleSim sim(profile(kGse));
  // No terminator: only the quiet gap can end this reading with success.
  sim.SetReply(At("Gross 3 kg Tare 1 kg APW 0.5 kg Qty 4"));
  auto scale = makeScale(sim, kGse);
  const auto start = Clock::now();
  Reading r = scale->Read();
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->RawValue, "Gross 3 kg Tare 1 kg APW 0.5 kg Qty 4");
  EXPECT_GE(took, 1200ms) << "command delay and the one-second gap";
  EXPECT_LT(took, 4s) << "well before the five-second command time-out";
}

TEST(ScaleTest, SilenceAndAnUnendedReplyRunIntoTheTimeOut) {
  // An empty Reply is silence; the second reply has no terminator, and with this profile a chunk
  // that came does not end the reading by a gap.
  for (const Reply& reply : {Reply{}, At("\x02 1.5")}) {
    ScaleSim sim(profile(kMettler));
    sim.SetReply(reply);
    auto scale = makeScale(sim, kMettler);
    const auto start = Clock::now();
    Reading r = scale->Read();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kSerialReadTimeout);
    EXPECT_GE(Clock::now() - start, 1200ms) << "command delay and command time-out";
  }
}

TEST(ScaleTest, AMissingPortFailsEachReadingAndTheTaskGoesOn) {
  // Built directly, so every reading fails at opening the port.
  Scale scale(PortConfig{{}, "/dev/brevane-no-such-port", 2s}, profile(kMettler),
              platform::OpenSerialPort);
  for (int i = 0; i < 2; ++i) {
    Reading r = scale.Read();
    ASSERT_FALSE(r.ok());
    // The failure text names the port, and the second pass shows that the task still serves after
    // a failed opening.
    EXPECT_NE(r.error().text.find("/dev/brevane-no-such-port"), std::string::npos);
  }
}

TEST(ScaleTest, ATickWithoutListenersOpensNoPort) {
  ScaleSim sim(profile(kMettler));
  CountingOpener opener;
  // With a 50 ms period the 300 ms wait spans about six ticks; none may open the port, as nobody
  // listens.
  auto scale = makeScale(sim, kMettler, 50ms, opener.get());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*opener.opened, 0);
}

TEST(ScaleTest, ListenersGetAReadingAtOnceThenOnePerPollUnlessTheirQueueIsFull) {
  ScaleSim sim(profile(kMettler));
  std::atomic<int> n{0};
  // Each reply carries the next number, so the weights show the order in which readings were made.
  sim.SetReplier([&] { return At(fmt::format("\x02 {}\r", ++n)); });
  auto scale = makeScale(sim, kMettler, 100ms);
  ReadingQueue drained, full;
  ASSERT_TRUE(scale->Subscribe(drained));
  Reading first = drained.Take();
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->GrossWeight, 1);
  // Subscribing puts one reading into `full` at once, taken here as heldBack.
  ASSERT_TRUE(scale->Subscribe(full));
  Reading heldBack = full.Take();
  // From here `full` is never drained: it keeps the first periodic reading only.
  std::vector<double> weights;
  while (weights.size() < 3) {
    Reading r = drained.Take();
    ASSERT_TRUE(r.ok()) << r.error().text;
    weights.push_back(*r->GrossWeight);
  }
  EXPECT_LT(weights[0], weights[1]);
  EXPECT_LT(weights[1], weights[2]);
  // The periodic reading offered right after heldBack filled `full`; later offers missed it, so it
  // holds heldBack's weight plus one.
  auto kept = full.TryTake();
  ASSERT_TRUE(kept && kept->ok());
  EXPECT_EQ(kept->value().GrossWeight, heldBack->GrossWeight.value() + 1);
  scale->Unsubscribe(drained);
  scale->Unsubscribe(full);
  const std::size_t commands = sim.Commands();
  // 350 ms is three and a half poll periods with no listener, so the command count must stay the
  // same.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(sim.Commands(), commands) << "no listener left: no more readings";
}

TEST(ScaleTest, UnsubscribeRemovesOnlyTheFirstEntryAndIgnoresStrangers) {
  ScaleSim sim(profile(kMettler));
  sim.SetReply(At("\x02 1\r"));
  auto scale = makeScale(sim, kMettler, 100ms);
  ReadingQueue q, stranger;
  ASSERT_TRUE(scale->Subscribe(q));
  ASSERT_TRUE(q.Take().ok());
  // The same queue is now registered twice.
  ASSERT_TRUE(scale->Subscribe(q));
  ASSERT_TRUE(q.Take().ok());
  // A queue that was never subscribed leaves the registrations as they were.
  scale->Unsubscribe(stranger);
  scale->Unsubscribe(q);
  // Still listed once: periodic readings keep coming.
  EXPECT_TRUE(q.Take().ok());
  scale->Unsubscribe(q);
}

// A listener that leaves while the scale waits to hand it the first reading of a
// subscription (its queue still full from before) must not wait on the scale task
// while that task waits on it.
TEST(ScaleTest, UnsubscribeDoesNotWaitOnAScaleThatWaitsForRoom) {
  ScaleSim sim(profile(kMettler));
  sim.SetReply(At("\x02 1\r"));
  auto scale = makeScale(sim, kMettler);
  ReadingQueue q;
  // Fills the one-slot queue so that the subscription's first reading has to wait for room.
  ASSERT_TRUE(q.Offer(kit::Error("left over")));
  ASSERT_TRUE(scale->Subscribe(q));
  ASSERT_TRUE(sim.WaitForCommands(1, 2s));
  std::this_thread::sleep_for(400ms);  // past the reply: the task now waits for room in q
  // Run apart so that a mutual wait shows up as a time-out and not as a hung test thread.
  auto leaving = std::async(std::launch::async, [&] { scale->Unsubscribe(q); });
  if (leaving.wait_for(3s) != std::future_status::ready) {
    q.TryTake();  // free the scale task so that the test can end
    FAIL() << "the scale task and the leaving listener wait on each other";
  }
  EXPECT_FALSE(q.Ready()) << "what came while leaving is dropped";
  // The scale still serves others.
  EXPECT_TRUE(scale->Read().ok());
}

TEST(ScaleTest, AReadDuringAPeriodicReadingGetsAReadingOfItsOwn) {
  ScaleSim sim(profile(kMettler));
  std::atomic<int> n{0};
  sim.SetReplier([&] {
    Reply r = At(fmt::format("\x02 {}\r", ++n));
    // The delay keeps the subscription's reading under way while Read is called.
    r.delay = 100ms;
    return r;
  });
  auto scale = makeScale(sim, kMettler);
  ReadingQueue q;
  ASSERT_TRUE(scale->Subscribe(q));
  ASSERT_TRUE(sim.WaitForCommands(1, 2s));
  Reading r = scale->Read();  // the subscription's reading is under way
  ASSERT_TRUE(r.ok()) << r.error().text;
  // Read waited for the reading under way (1, for the queue) and then got its own reading, 2.
  EXPECT_EQ(r->GrossWeight, 2);
  EXPECT_EQ(q.Take()->GrossWeight, 1);
  scale->Unsubscribe(q);
}

TEST(ScaleTest, ClosingEndsAReadingUnderWayAndLaterCallsFail) {
  // No reply is set, so the reader waits until the scale is closed.
  ScaleSim sim(profile(kMettler));  // silent
  auto scale = makeScale(sim, kMettler);
  auto reading = std::async(std::launch::async, [&] { return scale->Read(); });
  ASSERT_TRUE(sim.WaitForCommands(1, 2s));
  std::this_thread::sleep_for(300ms);  // past the command delay: the reader waits
  scale->Close();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  Reading r = reading.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kScaleClosed);
  // Done fires only once the task has ended.
  EXPECT_TRUE(scale->Done().WaitFor(2s));
  // After Close, Read fails with the same text and Subscribe refuses.
  Reading after = scale->Read();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text, kScaleClosed);
  ReadingQueue q;
  EXPECT_FALSE(scale->Subscribe(q));
}

}  // namespace
}  // namespace morvath
