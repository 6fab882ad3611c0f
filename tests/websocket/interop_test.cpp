// Interoperability of the secure WebSocket endpoint with WAMP and WebSocket code this
// project did not write: Autobahn|JS under Node in each serialization, the `ws`
// package for per-message deflate, and Autobahn|JS in headless Chromium for the
// origin check. The Node packages are installed by the test fixture into WS_NODE_DIR.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/websocket/support.h"
#include "wamp/origin.h"
#include "wamp/websocket.h"

namespace wamp {
namespace {

using namespace std::chrono_literals;

// WS_NODE_DIR is where the fixture installed the Node packages; each script runs with it as its
// working directory.
constexpr const char* kNodeDir = WS_NODE_DIR;

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = wstest::MakePki().release(); }
  static void TearDownTestSuite() { delete pki_; }

  // Each test calls start() itself, so a test can pick its own origin check before the listener
  // opens.
  void SetUp() override {
    RealmConfig realm;
    realm.name = "realm1";
    ASSERT_TRUE(router_.AddRealm(std::move(realm)).ok());
  }
  void TearDown() override {
    // Clients are closed first, then the listener, then the router.
    for (auto& c : clients_) c->Close();
    if (server_) server_->Close();
    router_.Close();
  }

  // With no check passed, checkOrigin stays empty.
  void start(OriginCheck check = nullptr) {
    ListenOptions o;
    o.certChainFile = pki_->certFile;
    o.keyFile = pki_->keyFile;
    o.checkOrigin = std::move(check);
    auto s = Listen(router_, std::move(o), log_);
    ASSERT_TRUE(s.ok()) << s.error().text;
    server_ = std::move(*s);
  }

  std::string url() const { return fmt::format("wss://localhost:{}", server_->Port()); }

  std::shared_ptr<Client> dial() {
    DialOptions d;
    d.url = url();
    d.rootCertFile = pki_->caFile;
    d.client.realm = "realm1";
    // Clients log to their own logger, so log_ holds only the router's and the endpoint's lines,
    // which the origin test searches.
    d.client.log = &clientLog_;
    auto c = Dial(std::move(d));
    EXPECT_TRUE(c.ok()) << c.error().text;
    if (!c.ok()) return nullptr;
    clients_.push_back(*c);
    return *c;
  }

  std::map<std::string, std::string> nodeEnv() const {
    return {{"WSS_URL", url()}, {"REALM", "realm1"}, {"NODE_EXTRA_CA_CERTS", pki_->caFile}};
  }

  static wstest::Pki* pki_;
  wstest::CapturingLogger log_;
  wstest::CapturingLogger clientLog_;
  Router router_{log_};
  std::unique_ptr<WebSocketServer> server_;
  std::vector<std::shared_ptr<Client>> clients_;
};
wstest::Pki* InteropTest::pki_ = nullptr;

TEST_F(InteropTest, AutobahnInEachSerialization) {
  start();
  auto cpp = dial();
  ASSERT_TRUE(cpp);
  // Registered for the Node peer to call; it adds the first two arguments as integers.
  ASSERT_TRUE(cpp->Register("com.example.cpp.add",
                            [](std::stop_token, List a, Dict, Dict) {
                              return InvocationResult{{*AsInt(a.at(0)) + *AsInt(a.at(1))}, {}, ""};
                            })
                  .ok());
  // The events are written by the subscription handler and read by the test thread, so both sides
  // lock mu.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Value> events;
  ASSERT_TRUE(cpp->Subscribe("com.example.cpp.topic",
                             [&](List args, Dict, Dict) {
                               std::lock_guard lock(mu);
                               events.emplace_back(args);
                               cv.notify_all();
                             })
                  .ok());
  // One Node peer per serializer, run one after another; each must print READY before our client
  // calls it.
  for (std::string serializer : {"json", "msgpack", "cbor"}) {
    SCOPED_TRACE(serializer);
    auto env = nodeEnv();
    env["SERIALIZER"] = serializer;
    wstest::Child node({"node", "autobahn_peer.js"}, env, kNodeDir);
    auto line = node.ReadLine(60s);
    ASSERT_EQ(line.value_or("(no output)"), "READY") << node.Output();

    // Our client calls Autobahn as the callee, across serializations.
    auto caller = dial();
    ASSERT_TRUE(caller);
    // The arguments cover non-ASCII text, positive and negative integers, a double, a bool, null
    // and a nested object; the echo must return args and kwargs unchanged.
    List args = {"text ü €",
                 42,
                 -7,
                 2.5,
                 true,
                 nullptr,
                 Value::object({{"nested", Value::array({1, "two"})}})};
    auto r = caller->Call("com.example.node.echo", args, Dict{{"k", "v"}});
    ASSERT_TRUE(r.ok()) << r.error().uri << " " << r.error().text;
    EXPECT_EQ(Value(r->args), Value(args));
    EXPECT_EQ(Value(r->kwargs), Value(Dict{{"k", "v"}}));
    // Calling finish lets the peer exit, and it must exit with status 0.
    auto finished = caller->Call("com.example.node.finish");
    ASSERT_TRUE(finished.ok()) << finished.error().text;
    EXPECT_EQ(node.Wait(30s), 0) << node.Output();
  }
  std::unique_lock lock(mu);
  // Exactly three events are expected, one per run and in run order, each starting with its
  // serializer's name.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() >= 3; }));
  ASSERT_EQ(events.size(), 3u);
  const char* names[] = {"json", "msgpack", "cbor"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i],
              Value::array(
                  {names[i], Value::object({{"nested", Value::array({"x", 7, true, nullptr})}})}));
  }
}

TEST_F(InteropTest, PerMessageDeflateWithNodeWs) {
  start();
  // The ws script checks per-message deflate itself; success is exit status 0 and "OK" in its
  // output.
  wstest::Child node({"node", "ws_compression.js"}, nodeEnv(), kNodeDir);
  EXPECT_EQ(node.Wait(30s), 0) << node.Output();
  EXPECT_THAT(node.Output(), ::testing::HasSubstr("OK"));
}

TEST_F(InteropTest, ChromiumPageUnderTheWebApplicationDomain) {
  start(
      [](std::optional<std::string_view> origin) { return OriginAllowed(origin, "example.test"); });
  auto callee = dial();
  ASSERT_TRUE(callee);
  ASSERT_TRUE(callee
                  ->Register("com.example.browser.echo",
                             [](std::stop_token, List a, Dict, Dict) {
                               return InvocationResult{std::move(a), {}, ""};
                             })
                  .ok());
  wstest::Child node({"node", "browser_test.js"},
                     {{"WSS_PORT", std::to_string(server_->Port())},
                      {"REALM", "realm1"},
                      {"PROCEDURE", "com.example.browser.echo"},
                      {"CA_FILE", pki_->caFile},
                      {"APP_DOMAIN", "example.test"},
                      {"OTHER_DOMAIN", "other.test"}},
                     kNodeDir);
  EXPECT_EQ(node.Wait(120s), 0) << node.Output();
  EXPECT_THAT(node.Output(), ::testing::HasSubstr("OK"));
  EXPECT_TRUE(log_.Contains("origin \"http://app.other.test:")) << log_.All();
}

}  // namespace
}  // namespace wamp
