// What one client sends to take the router's memory or time, over the secure
// endpoint: a HELLO with huge details, huge topic and procedure names, a publish
// with a huge receiver list. Each is refused with a clear error, and the router
// goes on serving everyone else.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/websocket/support.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

namespace wamp {
namespace {

class BoundsTest : public ::testing::TestWithParam<Serialization> {
 protected:
  // One PKI is made for the whole suite and shared by every serialization's tests; the raw pointer
  // is deleted in TearDownTestSuite.
  static void SetUpTestSuite() { pki_ = wstest::MakePki().release(); }
  static void TearDownTestSuite() { delete pki_; }

  // Each test gets a fresh router with realm1 and its own listener; EXPECT is used because gtest's
  // ASSERT macros cannot be used in a constructor.
  BoundsTest() : router_(NullLogger()) {
    RealmConfig realm;
    realm.name = "realm1";
    EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
    ListenOptions o;
    o.certChainFile = pki_->certFile;
    o.keyFile = pki_->keyFile;
    auto s = Listen(router_, std::move(o), NullLogger());
    EXPECT_TRUE(s.ok()) << s.error().text;
    server_ = std::move(*s);
  }
  ~BoundsTest() override {
    // The listener is closed before the router it serves.
    server_->Close();
    router_.Close();
  }

  kit::Result<std::shared_ptr<Client>> Dial(Dict authextra = {}) {
    DialOptions d;
    d.url = fmt::format("wss://localhost:{}", server_->Port());
    d.rootCertFile = pki_->caFile;
    d.client.realm = "realm1";
    d.client.log = &NullLogger();
    d.client.authextra = std::move(authextra);
    d.serialization = GetParam();
    return wamp::Dial(std::move(d));
  }

  static wstest::Pki* pki_;
  Router router_;
  std::unique_ptr<WebSocketServer> server_;
};
wstest::Pki* BoundsTest::pki_ = nullptr;

TEST_P(BoundsTest, HugeInputsAreRefusedAndOthersGoOn) {
  // A 500,000-element padding list in authextra makes the HELLO huge; the session must be refused
  // with invalid_argument, not opened.
  auto big = Dial(Dict{{"padding", List(500000, Value(1))}});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().uri, "wamp.error.invalid_argument");

  auto sub = Dial(), pub = Dial();
  ASSERT_TRUE(sub.ok() && pub.ok());
  testing::Inbox in;
  ASSERT_TRUE((*sub)->Subscribe("com.example.t", in.Handler()).ok());

  // 1 << 20 gives a 1,048,576-character name; subscribe, register, call and publish with it must
  // each fail with invalid_uri.
  const std::string longName(1 << 20, 'a');
  EXPECT_EQ((*pub)->Subscribe(longName, in.Handler()).error().uri, "wamp.error.invalid_uri");
  EXPECT_EQ((*pub)->Register(longName, nullptr).error().uri, "wamp.error.invalid_uri");
  EXPECT_EQ((*pub)->Call(longName).error().uri, "wamp.error.invalid_uri");
  EXPECT_EQ((*pub)->Publish(longName, {}, {}, {{"acknowledge", true}}).error().uri,
            "wamp.error.invalid_uri");
  // An exclude list of one million entries must be refused rather than processed.
  auto excluded = (*pub)->Publish("com.example.t", {"excluded"}, {},
                                  {{"acknowledge", true}, {"exclude", List(1000000, Value(1))}});
  EXPECT_EQ(excluded.error().uri, "wamp.error.invalid_argument");

  // After every refusal, an ordinary publication still reaches the subscriber, and both sessions
  // stay connected.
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
                           // The first seven characters of the subprotocol name are dropped, so
                           // each instance is named by its serialization.
                           return std::string(SubprotocolName(info.param).substr(7));
                         });

}  // namespace
}  // namespace wamp
