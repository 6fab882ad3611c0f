// Messages that one receiver cannot take, over the secure endpoint: a message whose
// encoding for one peer is larger than that peer takes, or holds a number that the
// peer's serialization has no form for, fails for its sender and costs the receiver
// nothing. A call fails for its caller with an error; an event is not delivered to
// that subscriber (one log line per subscriber and topic). The receiver's session
// goes on, and so does everyone else's.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "tests/websocket/endpoint.h"
#include "tests/websocket/support.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

namespace wamp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Case {
  std::string name;
  std::size_t maxMessageBytes;  // the endpoint's bounds
  std::size_t maxQueuedBytes;
  Value argument;  // fine in MessagePack, impossible for a JSON receiver
  std::string uri;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// 300,000 U+0001 characters: 300 KB in MessagePack, 1.8 MB as JSON text (\u0001 each).
Value controlCharacters() {
  return Value(std::string(300'000, '\x01'));
}

class DeliveryTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { pki_ = wstest::MakePki().release(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static ListenOptions bounds() {
    ListenOptions o;
    o.maxMessageBytes = GetParam().maxMessageBytes;
    o.maxQueuedBytes = GetParam().maxQueuedBytes;
    return o;
  }

  std::shared_ptr<Client> dial(Serialization s) {
    auto c = endpoint_.Dial(s);
    EXPECT_TRUE(c.ok()) << c.error().text;
    return c.ok() ? *c : nullptr;
  }

  static wstest::Pki* pki_;
  wstest::CapturingLogger log_;
  wstest::Endpoint endpoint_{*pki_, bounds(), {wstest::Endpoint::Realm("tarv")}, log_};
};
wstest::Pki* DeliveryTest::pki_ = nullptr;

TEST_P(DeliveryTest, CallFailsForTheCallerAndTheCalleeGoesOn) {
  const Case& c = GetParam();
  auto callee = dial(Serialization::kJson);
  auto caller = dial(Serialization::kMsgpack);
  ASSERT_TRUE(callee && caller);
  std::atomic<int> invoked{0};
  ASSERT_TRUE(callee
                  ->Register("com.example.take",
                             [&](std::stop_token, List args, Dict, Dict) {
                               ++invoked;
                               return InvocationResult{{args.empty() ? Value() : args[0]}, {}, ""};
                             })
                  .ok());

  auto r = caller->Call("com.example.take", {c.argument});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().uri, c.uri);
  if (c.uri == "wamp.error.payload_size_exceeded") {
    EXPECT_THAT(r.error().text, HasSubstr("bytes"));
  }
  EXPECT_EQ(invoked.load(), 0);  // the callee never saw it

  // The callee's session goes on, and so do calls to it.
  auto again = caller->Call("com.example.take", {"small"});
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again->args.at(0), "small");
  EXPECT_TRUE(callee->Connected());
  EXPECT_EQ(invoked.load(), 1);
}

// The other way round: a MessagePack callee's result that its JSON caller cannot take.
TEST_P(DeliveryTest, ResultThatTheCallerCannotTakeFailsTheCall) {
  const Case& c = GetParam();
  auto callee = dial(Serialization::kMsgpack);
  auto caller = dial(Serialization::kJson);
  ASSERT_TRUE(callee && caller);
  const Value argument = c.argument;
  ASSERT_TRUE(callee
                  ->Register("com.example.give",
                             [&](std::stop_token, List, Dict, Dict) {
                               return InvocationResult{{argument}, {}, ""};
                             })
                  .ok());
  auto r = caller->Call("com.example.give");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().uri, c.uri);
  EXPECT_TRUE(caller->Connected());
  EXPECT_TRUE(callee->Connected());
}

TEST_P(DeliveryTest, EventSkipsOnlyTheSubscriberThatCannotTakeIt) {
  const Case& c = GetParam();
  auto jsonSub = dial(Serialization::kJson);
  auto binarySub = dial(Serialization::kMsgpack);
  auto pub = dial(Serialization::kCbor);
  ASSERT_TRUE(jsonSub && binarySub && pub);
  testing::Inbox json, binary;
  ASSERT_TRUE(jsonSub->Subscribe("com.example.topic", json.Handler()).ok());
  ASSERT_TRUE(binarySub->Subscribe("com.example.topic", binary.Handler()).ok());

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pub->Publish("com.example.topic", {c.argument}, {}, {{"acknowledge", true}}).ok());
  }
  ASSERT_TRUE(pub->Publish("com.example.topic", {"after"}, {}, {{"acknowledge", true}}).ok());

  auto got = binary.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].args.at(0), "after");
  auto gotJson = json.WaitFor(1);
  ASSERT_EQ(gotJson.size(), 1u);  // only the one it can take, never a changed one
  EXPECT_EQ(gotJson[0].args.at(0), "after");
  EXPECT_TRUE(jsonSub->Connected());
  // One line for this subscriber and topic, however many events it misses.
  EXPECT_EQ(log_.Count(LogLevel::kInfo, "com.example.topic"), 1u) << log_.All();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryTest,
    ::testing::Values(
        // The JSON form is over the receiver's queue bound (as a 67 MB invocation was
        // over 64 MiB): the receiver used to be disconnected.
        Case{"OverTheQueueBound", 16 << 20, 1 << 20, controlCharacters(),
             "wamp.error.payload_size_exceeded"},
        // The JSON form is over what a peer takes (the endpoint's message bound).
        Case{"OverTheMessageBound", 1 << 20, 64 << 20, controlCharacters(),
             "wamp.error.payload_size_exceeded"},
        // JSON has no NaN: it used to arrive as null.
        Case{"NaN", 16 << 20, 64 << 20, Value(std::numeric_limits<double>::quiet_NaN()),
             "wamp.error.invalid_argument"},
        Case{"Infinity", 16 << 20, 64 << 20, Value(-std::numeric_limits<double>::infinity()),
             "wamp.error.invalid_argument"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wamp

namespace wamp {
namespace {

// The dialer's side of the same rule: a message of its own that JSON cannot carry
// fails where it was made (a call, an acknowledged publication, an invocation's
// answer, which the caller then gets as an error) and the session goes on.
TEST(DialerDeliveryTest, OwnMessagesThatCannotBeEncodedFailLocally) {
  auto pki = wstest::MakePki();
  wstest::Endpoint ep(*pki);
  auto json = ep.Dial(Serialization::kJson), binary = ep.Dial(Serialization::kMsgpack);
  ASSERT_TRUE(json.ok() && binary.ok());
  const Value nan(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE((*binary)
                  ->Register("com.example.echo",
                             [](std::stop_token, List a, Dict, Dict) {
                               return InvocationResult{std::move(a), {}, ""};
                             })
                  .ok());
  ASSERT_TRUE((*json)
                  ->Register("com.example.nan",
                             [&](std::stop_token, List, Dict, Dict) {
                               return InvocationResult{{nan}, {}, ""};
                             })
                  .ok());

  auto call = (*json)->Call("com.example.echo", {nan});
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().uri, "wamp.error.invalid_argument");
  auto published = (*json)->Publish("com.example.t", {nan}, {}, {{"acknowledge", true}});
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().uri, "wamp.error.invalid_argument");
  auto answered = (*binary)->Call("com.example.nan");
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().uri, "wamp.error.invalid_argument");

  auto after = (*json)->Call("com.example.echo", {1.5});
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(after->args.at(0), 1.5);
}

}  // namespace
}  // namespace wamp
