// The secure endpoint under load from clients that would take the router's memory
// or time: a HELLO with huge details, huge topic and procedure names and receiver
// lists are refused with a clear error while everyone else goes on; and a
// subscriber that must not lose events (the router's logging component) holds back
// the connections that publish to it, so that a burst of unacknowledged
// publications is written whole, in order, without the subscriber being closed; and
// a large message's handling holds up no other connection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "router/logging/component.h"
#include "router/logging/file.h"
#include "router/logging/log.h"
#include "router/util/client_factory.h"
#include "sync/signal.h"
#include "tests/websocket/endpoint.h"
#include "tests/websocket/support.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

namespace wamp {
namespace {

using namespace std::chrono_literals;

// A router with realm "tarv" and its secure endpoint on a free port; each suite makes
// its certificates once.
class Endpoint {
 public:
  static void MakePki() { pki_ = wstest::MakePki().release(); }
  static void DropPki() {
    delete pki_;
    pki_ = nullptr;
  }

  explicit Endpoint(std::size_t maxQueuedBytes = ListenOptions{}.maxQueuedBytes)
      : endpoint_(*pki_, queueBound(maxQueuedBytes)), router_(endpoint_.router()) {}

  kit::Result<std::shared_ptr<Client>> Dial(Serialization s = Serialization::kJson,
                                            Dict authextra = {}) {
    return endpoint_.Dial(s, "tarv", std::move(authextra));
  }

 protected:
  static ListenOptions queueBound(std::size_t bytes) {
    ListenOptions o;
    o.maxQueuedBytes = bytes;
    return o;
  }

  static wstest::Pki* pki_;
  wstest::Endpoint endpoint_;
  Router& router_;
};
wstest::Pki* Endpoint::pki_ = nullptr;

class BoundsTest : public ::testing::TestWithParam<Serialization>, public Endpoint {
 protected:
  static void SetUpTestSuite() { MakePki(); }
  static void TearDownTestSuite() { DropPki(); }
};

TEST_P(BoundsTest, HugeInputsAreRefusedAndOthersGoOn) {
  auto big = Dial(GetParam(), Dict{{"padding", List(500000, Value(1))}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().uri, "wamp.error.invalid_argument");

  auto sub = Dial(GetParam()), pub = Dial(GetParam());
  ASSERT_TRUE(sub.ok() && pub.ok());
  testing::Inbox in;
  ASSERT_TRUE((*sub)->Subscribe("com.example.t", in.Handler()).ok());

  const std::string longName(1 << 20, 'a');
  EXPECT_EQ((*pub)->Subscribe(longName, in.Handler()).error().uri, "wamp.error.invalid_uri");
  EXPECT_EQ((*pub)->Register(longName, nullptr).error().uri, "wamp.error.invalid_uri");
  EXPECT_EQ((*pub)->Call(longName).error().uri, "wamp.error.invalid_uri");
  EXPECT_EQ((*pub)->Publish(longName, {}, {}, {{"acknowledge", true}}).error().uri,
            "wamp.error.invalid_uri");
  auto excluded = (*pub)->Publish("com.example.t", {"excluded"}, {},
                                  {{"acknowledge", true}, {"exclude", List(1000000, Value(1))}});
  EXPECT_EQ(excluded.error().uri, "wamp.error.invalid_argument");

  ASSERT_TRUE((*pub)->Publish("com.example.t", {"after"}, {}, {{"acknowledge", true}}).ok());
  auto got = in.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.at(0), "after");
  EXPECT_TRUE((*sub)->Connected());
  EXPECT_TRUE((*pub)->Connected());
}

INSTANTIATE_TEST_SUITE_P(EverySerialization, BoundsTest,
                         ::testing::Values(Serialization::kJson, Serialization::kMsgpack,
                                           Serialization::kCbor),
                         [](const auto& info) {
                           return std::string(SubprotocolName(info.param).substr(7));
                         });

class BackPressureTest : public ::testing::Test, public Endpoint {
 protected:
  static void SetUpTestSuite() { MakePki(); }
  static void TearDownTestSuite() { DropPki(); }
};

TEST_F(BackPressureTest, ConnectionStopsBeingReadWhileTheSubscriberIsBehind) {
  auto keeper = *testing::JoinHolding(router_, "tarv", 8);
  kit::Signal release;
  std::atomic<int> seen{0}, outOfOrder{0};
  ASSERT_TRUE(keeper
                  ->Subscribe("t",
                              [&](List args, Dict, Dict) {
                                release.Wait();
                                if (args.at(0) != seen.load()) ++outOfOrder;
                                ++seen;
                              })
                  .ok());

  auto dialed = Dial();
  ASSERT_TRUE(dialed.ok()) << dialed.error().text;
  auto pub = *dialed;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pub->Publish("t", {i}).ok());
  kit::Signal acknowledged;
  std::jthread last([&] {
    EXPECT_TRUE(pub->Publish("t", {100}, {}, {{"acknowledge", true}}).ok());
    acknowledged.Fire();
  });
  // The router reads no further from the publisher: its acknowledgement waits.
  EXPECT_FALSE(acknowledged.WaitFor(300ms));
  release.Fire();
  EXPECT_TRUE(acknowledged.WaitFor(10s));
  for (int i = 0; i < 1000 && seen.load() < 101; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), 101);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_TRUE(keeper->Connected());
  EXPECT_TRUE(pub->Connected());
}

// A publisher that produces faster than the router takes its messages in (here the
// router is not reading it at all) is held back in Publish once its own queue is
// past half its bound, rather than cut for a full queue with everything it queued.
TEST_F(BackPressureTest, APublisherThatOutrunsTheRouterIsHeldBackNotCut) {
  constexpr int kMessages = 4000;  // 16 MB: far more than the queue and the sockets hold
  auto keeper = *testing::JoinHolding(router_, "tarv", 8);
  kit::Signal release;
  std::atomic<int> seen{0}, outOfOrder{0};
  ASSERT_TRUE(keeper
                  ->Subscribe("t",
                              [&](List args, Dict, Dict) {
                                release.Wait();
                                if (args.at(0) != seen.load()) ++outOfOrder;
                                ++seen;
                              })
                  .ok());

  DialOptions options = endpoint_.DialOptions();
  options.maxQueuedBytes = 1 << 20;
  auto dialed = wamp::Dial(std::move(options));
  ASSERT_TRUE(dialed.ok()) << dialed.error().text;
  auto pub = *dialed;
  const std::string filler(4096, 'x');
  std::atomic<int> published{0}, failed{0};
  kit::Signal done;
  std::jthread publisher([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (pub->Publish("t", {i, filler}).ok()) {
        ++published;
      } else {
        ++failed;
      }
    }
    done.Fire();
  });
  EXPECT_FALSE(done.WaitFor(1s));
  EXPECT_LT(published.load(), kMessages);
  EXPECT_TRUE(pub->Connected());

  release.Fire();
  EXPECT_TRUE(done.WaitFor(60s));
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < 3000 && seen.load() < kMessages; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen.load(), kMessages);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_TRUE(pub->Connected());
  EXPECT_TRUE(keeper->Connected());
}

// Counts the records that the router's logger takes.
class Counter final : public logging::Hook {
 public:
  kit::Status Fire(const logging::Entry&) override {
    count.fetch_add(1, std::memory_order_relaxed);
    return kit::Ok();
  }
  std::atomic<long> count{0};
};

TEST_F(BackPressureTest, LogBurstFromManyConnectionsIsWrittenWhole) {
  constexpr int kConnections = 32;
  constexpr long kEach = 20000;
  wstest::TempDir folder;
  std::FILE* devNull = std::fopen("/dev/null", "w");
  auto counter = std::make_shared<Counter>();
  std::string file;
  {
    logging::Root root(
        logging::Root::Options{.console = devNull, .clock = {}, .level = logging::Level::kInfo});
    ASSERT_TRUE(logging::InitLogging(root, folder.path).ok());
    root.AddHook(counter);
    std::shared_ptr<Client> componentSession;
    const util::ClientFactory sessions = util::ComponentSessions(router_, "tarv", &NullLogger());
    auto component = logging::New(
        [&] {
          auto c = sessions();
          if (c.ok()) componentSession = *c;
          return c;
        },
        root);
    ASSERT_TRUE(component.ok()) << component.error().text;

    std::vector<std::shared_ptr<Client>> publishers;
    for (int p = 0; p < kConnections; ++p) {
      auto dialed = Dial();
      ASSERT_TRUE(dialed.ok()) << dialed.error().text;
      publishers.push_back(*dialed);
    }
    {
      std::vector<std::jthread> threads;
      for (int p = 0; p < kConnections; ++p) {
        threads.emplace_back([&, p] {
          for (long n = 0; n < kEach; ++n) {
            List args{1, "Printed label", Dict{{"sender", p}, {"n", n}}};
            if (!publishers[p]->Publish(std::string(logging::kLogTopic), std::move(args)).ok())
              return;
          }
        });
      }
    }
    for (int i = 0; i < 12000 && counter->count.load() < kConnections * kEach; ++i) {
      if (componentSession->Done().Fired()) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(counter->count.load(), kConnections * kEach);
    EXPECT_FALSE(componentSession->Done().Fired());
    for (auto& p : publishers) EXPECT_TRUE(p->Connected());
    file = (std::filesystem::path(folder.path) / logging::FileName(root.Now())).string();
    for (auto& p : publishers) p->Close();
    (*component)->Close();
  }
  std::fclose(devNull);

  // Every record once, each connection's in the order it sent them.
  std::ifstream in(file);
  std::vector<long> next(kConnections, 0);
  long lines = 0, misplaced = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.contains("sender")) {
      ++misplaced;
      continue;
    }
    const int s = record["sender"].get<int>();
    if (s < 0 || s >= kConnections || record["n"].get<long>() != next[s]++) ++misplaced;
  }
  EXPECT_EQ(lines, kConnections * kEach);
  EXPECT_EQ(misplaced, 0);
}

}  // namespace
}  // namespace wamp

namespace wamp {
namespace {

// A subscriber that stops reading is cut once its queue holds more than the bound,
// counting what each queued message keeps in memory, not only its bytes on the wire:
// an event of many small numbers is a few bytes each in MessagePack but a tree of
// values many times that size until it is written.
class HeldMemoryTest : public ::testing::Test, public Endpoint {
 protected:
  HeldMemoryTest() : Endpoint(16 * 1024 * 1024) {}
  static void SetUpTestSuite() { MakePki(); }
  static void TearDownTestSuite() { DropPki(); }
};

TEST_F(HeldMemoryTest, QueuedEventsAreCountedWithTheirDecodedForm) {
  auto sub = wstest::RawWss::Connect(endpoint_.server().Port(), pki_->caFile);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->UpgradeWith("wamp.2.msgpack").status, 101);
  auto send = [&](Message m) { sub->SendBinary(*Encode(Serialization::kMsgpack, m)); };
  send(msg::Hello{"tarv", Dict{{"roles", Dict{{"subscriber", Dict{}}}}}});
  ASSERT_TRUE(sub->Read());  // WELCOME
  send(msg::Subscribe{1, {}, "com.x.numbers"});
  ASSERT_TRUE(sub->Read());  // SUBSCRIBED; from here on the subscriber reads nothing

  auto publisher = testing::JoinTrusted(router_, "tarv");
  ASSERT_TRUE(publisher.ok());
  // 7,000 zeros: about 7 KB in MessagePack, over 100 KB as decoded values. 1,500 of
  // them are 10.5 MB on the wire, within the 16 MB bound.
  const List numbers(7000, Value(0));
  for (int i = 0; i < 1500; ++i)
    ASSERT_TRUE((*publisher)->Publish("com.x.numbers", {Value(numbers)}).ok());

  bool cut = false;
  for (int i = 0; i < 500 && !cut; ++i) {
    auto found = (*publisher)->Call("wamp.subscription.lookup", {"com.x.numbers"});
    ASSERT_TRUE(found.ok());
    cut = found->args.empty() || found->args.at(0).is_null();
    if (!cut) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut) << "the subscriber still holds its queue";
}

}  // namespace
}  // namespace wamp

namespace wamp {
namespace {

// Holds the routing of publications to one topic until released: a stand-in for
// the long work (decoding, encoding) that a large message costs.
class GateAuthorizer final : public Authorizer {
 public:
  kit::Result<bool> Authorize(const Dict&, Message& m) override {
    if (auto* p = std::get_if<msg::Publish>(&m); p && p->topic == "com.example.large") {
      entered.Fire();
      release.Wait();
    }
    return true;
  }
  kit::Signal entered, release;
};

// A large message is decoded, routed and encoded where it holds up no other
// connection: while its routing waits, a call of another realm's sessions, on the
// same (only) I/O thread, goes through.
TEST(LargeMessageTest, IsHandledWhereItHoldsUpNoOtherConnection) {
  auto pki = wstest::MakePki();
  auto gate = std::make_shared<GateAuthorizer>();
  RealmConfig held = wstest::Endpoint::Realm("tarv");
  held.authorizer = gate;
  ListenOptions one;
  one.threads = 1;
  wstest::Endpoint ep(*pki, one, {std::move(held), wstest::Endpoint::Realm("other")});
  auto dial = [&](std::string realm) { return ep.Dial(Serialization::kJson, std::move(realm)); };
  auto publisher = dial("tarv"), callee = dial("other"), caller = dial("other");
  ASSERT_TRUE(publisher.ok() && callee.ok() && caller.ok());
  ASSERT_TRUE((*callee)
                  ->Register("com.example.ping",
                             [](std::stop_token, List, Dict, Dict) {
                               return InvocationResult{{"pong"}, {}, ""};
                             })
                  .ok());

  std::jthread publish([&] {
    (void)(*publisher)
        ->Publish("com.example.large", {std::string(64 * 1024, 'x')}, {}, {{"acknowledge", true}});
  });
  ASSERT_TRUE(gate->entered.WaitFor(5s));
  auto pong = (*caller)->CallAsync("com.example.ping");
  EXPECT_TRUE(pong.WaitFor(5s)) << "a call waited for another connection's large message";
  gate->release.Fire();
  auto r = pong.Get();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->args.at(0), "pong");
  publish.join();
  for (auto* c : {&publisher, &callee, &caller}) (**c)->Close();
}

}  // namespace
}  // namespace wamp
