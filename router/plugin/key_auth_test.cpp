// Plugin logins: launch keys once, debug keys repeatedly, the refusals, and a
// plugin session over the real secure WebSocket endpoint with the router's
// registration rights.
#include "router/plugin/key_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "router/router.h"
#include "tests/websocket/support.h"
#include "wamp/client.h"
#include "wamp/websocket.h"

namespace plugin {
namespace {

using wamp::Dict;
using wamp::List;
using wamp::Value;

// Builds a minimal HELLO with only the method and the authid. The session id 1 is arbitrary
// because Authenticate ignores it.
kit::Result<Dict> present(KeyAuthenticator& auth, Value authid) {
  return auth.Authenticate(1, Dict{{"authmethods", List{"tarv-authid"}}, {"authid", authid}});
}

// Reduces a result to one comparable string, so a wrong admission and a wrong refusal text both
// show in EXPECT_EQ.
std::string refusal(const kit::Result<Dict>& r) {
  return r.ok() ? "admitted" : r.error().text;
}

TEST(NewKey, Is22CharactersOfStandardBase64) {
  auto a = NewKey(), b = NewKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 22u);
  // The alphabet leaves out '=', so this also proves there is no padding. Sixteen bytes make 22
  // characters only without it.
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
      std::string::npos);
  // Two independent 16-byte draws are equal with negligible probability. Equality here would mean
  // the random source is not being used.
  EXPECT_NE(*a, *b);
}

TEST(KeyAuthenticator, LaunchKeyAdmitsOneSessionUnderThePluginsName) {
  KeyAuthenticator auth;
  EXPECT_EQ(auth.AuthMethod(), "tarv-authid");
  const std::string key = *NewKey();
  auth.SetAuthKey("tandrel", key);

  auto first = present(auth, key);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(*first, (Dict{{"authid", "tandrel"},
                          {"authrole", "plugin"},
                          {"authmethod", "tarv-authid"},
                          {"authprovider", "dynamic"}}));
  // The first match removed the launch key from its table, so the same key now finds no name.
  EXPECT_EQ(refusal(present(auth, key)), "invalid authid");
}

TEST(KeyAuthenticator, ANewLaunchKeyReplacesTheUnusedOldOne) {
  KeyAuthenticator auth;
  const std::string old = *NewKey(), current = *NewKey();
  auth.SetAuthKey("morvath", old);
  auth.SetAuthKey("morvath", current);
  // The second SetAuthKey overwrote the first under the same name, so the old key is found
  // nowhere.
  EXPECT_EQ(refusal(present(auth, old)), "invalid authid");
  EXPECT_EQ(refusal(present(auth, current)), "admitted");
}

TEST(KeyAuthenticator, RefusalsChangeNoTable) {
  KeyAuthenticator auth;
  const std::string key = *NewKey();
  auth.SetAuthKey("tandrel", key);
  std::string lastDiffers = key;
  // Swapping between 'A' and 'B' guarantees a different last character whatever the key ends in.
  // The length stays 22, so the byte comparison itself must reject it.
  lastDiffers.back() = lastDiffers.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::optional<Value> authid;
    std::string error;
  };
  // Values of a type other than text (null, number, list, object) report "missing authid". Text
  // that matches no current key reports "invalid authid".
  const Case cases[] = {
      {"absent", std::nullopt, "missing authid"},
      {"null", Value(nullptr), "missing authid"},
      {"a number", Value(42), "missing authid"},
      {"a list", Value::array({key}), "missing authid"},
      {"an object", Value::object({{"k", key}}), "missing authid"},
      {"empty", Value(""), "invalid authid"},
      {"last character differs", Value(lastDiffers), "invalid authid"},
      {"a prefix", Value(key.substr(0, 21)), "invalid authid"},
      {"padded", Value(key + "=="), "invalid authid"},
  };
  for (const auto& c : cases) {
    Dict hello{{"authmethods", List{"tarv-authid"}}};
    if (c.authid) hello["authid"] = *c.authid;
    EXPECT_EQ(refusal(auth.Authenticate(1, hello)), c.error) << c.name;
  }
  // The launch key still admits, which proves none of the refusals above consumed it.
  EXPECT_EQ(refusal(present(auth, key)), "admitted");  // still there after every refusal
}

TEST(KeyAuthenticator, AByteStringAuthenticatesLikeText) {
  KeyAuthenticator auth;
  const std::string key = *NewKey();
  auth.SetAuthKey("tandrel", key);
  // The key's characters are passed as raw bytes. AsText turns them back into the same text, so
  // the lookup matches.
  auto welcome = present(auth, Value::binary(std::vector<std::uint8_t>(key.begin(), key.end())));
  ASSERT_TRUE(welcome.ok()) << welcome.error().text;
  EXPECT_EQ(welcome->at("authid"), "tandrel");

  auto debug = auth.CreateDebugKey("morvath");
  ASSERT_TRUE(debug.ok());
  EXPECT_EQ(present(auth, Value::binary(std::vector<std::uint8_t>(debug->begin(), debug->end())))
                ->at("authid"),
            "morvath");
}

TEST(KeyAuthenticator, DebugKeysAdmitRepeatedlyBesideTheLaunchKey) {
  KeyAuthenticator auth;
  const std::string launch = *NewKey();
  auth.SetAuthKey("tandrel", launch);
  auto debug1 = auth.CreateDebugKey("tandrel");
  auto debug2 = auth.CreateDebugKey("tandrel");
  // CreateDebugKey checks only that the name could be a plugin's. No launched plugin of that name
  // has to exist.
  auto unknown = auth.CreateDebugKey("nosuchplugin");  // no plugin of that name is needed
  ASSERT_TRUE(debug1.ok() && debug2.ok() && unknown.ok());
  EXPECT_EQ(debug1->size(), 22u);
  EXPECT_NE(*debug1, *debug2);

  // Three rounds show that debug keys are never removed on use, unlike a launch key.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(present(auth, *debug1)->at("authid"), "tandrel");
    EXPECT_EQ(present(auth, *debug2)->at("authid"), "tandrel");
    EXPECT_EQ(present(auth, *unknown)->at("authid"), "nosuchplugin");
  }
  // The launch key lives in a separate table from the debug keys, so the debug logins above did
  // not consume it.
  EXPECT_EQ(present(auth, launch)->at("authid"), "tandrel");
  auth.SetAuthKey("tandrel", *NewKey());  // the plugin restarted
  // Replacing the launch key touches only the launch table, so debug keys survive a restart.
  EXPECT_EQ(present(auth, *debug1)->at("authid"), "tandrel");
}

TEST(KeyAuthenticator, NamesThatAreNoPluginsAreNeverAdmitted) {
  KeyAuthenticator auth;
  for (const std::string name : {"", "a.b", ".hidden", "tandrel.", "caf\xe9", "config", "status",
                                 "plugin", "logging", "diagnostics", "error"}) {
    auto debug = auth.CreateDebugKey(name);
    ASSERT_FALSE(debug.ok()) << name;
    EXPECT_NE(debug.error().text.find("invalid plugin name"), std::string::npos);
    const std::string key = *NewKey();
    // SetAuthKey accepts any name without checking it. The refusal therefore comes from the name
    // check in Authenticate, not from the table.
    auth.SetAuthKey(name, key);
    EXPECT_EQ(refusal(present(auth, key)), "invalid authid") << name;
  }
}

TEST(KeyAuthenticator, ALaunchKeyPresentedAtOnceAdmitsExactlyOne) {
  KeyAuthenticator auth;
  const std::string key = *NewKey();
  auth.SetAuthKey("tandrel", key);
  std::atomic<int> admitted{0};
  // Sixteen threads present the same key at once, so several lookups may overlap. Only the one
  // that finds and erases the entry under the lock is admitted.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      if (present(auth, key).ok()) ++admitted;
    });
  // Destroying the jthreads joins them, so every attempt has finished before the counter is read.
  threads.clear();
  EXPECT_EQ(admitted.load(), 1);
}

// The router's realm pieces over the real endpoint: key logins, then registration
// rights by the plugin's name.
TEST(KeyAuthenticator, PluginSessionOverSecureWebSocket) {
  auto pki = wstest::MakePki();
  wamp::Router router(wamp::NullLogger());
  auto auth = std::make_shared<KeyAuthenticator>();
  wamp::RealmConfig realm;
  realm.name = "tarv";
  realm.authenticators = {auth};
  // MayRegister grants procedures by the session's authid, which is the plugin's name rather than
  // the key.
  realm.mayRegister = router::MayRegister;
  ASSERT_TRUE(router.AddRealm(std::move(realm)).ok());
  wamp::ListenOptions listen;
  listen.certChainFile = pki->certFile;
  listen.keyFile = pki->keyFile;
  auto server = wamp::Listen(router, std::move(listen), wamp::NullLogger());
  ASSERT_TRUE(server.ok()) << server.error().text;

  auto dial = [&](const std::string& key) {
    wamp::DialOptions o;
    o.url = "wss://localhost:" + std::to_string((*server)->Port());
    o.rootCertFile = pki->caFile;
    o.client.realm = "tarv";
    o.client.log = &wamp::NullLogger();
    o.client.authmethods = {"tarv-authid"};
    o.client.authid = key;
    return wamp::Dial(std::move(o));
  };

  const std::string key = *NewKey();
  auth->SetAuthKey("tandrel", key);
  auto plugin = dial(key);
  ASSERT_TRUE(plugin.ok()) << plugin.error().text;
  EXPECT_EQ(wamp::TextOr((*plugin)->WelcomeDetails(), "authid"), "tandrel");
  EXPECT_EQ(wamp::TextOr((*plugin)->WelcomeDetails(), "authrole"), "plugin");

  auto again = dial(key);
  ASSERT_FALSE(again.ok());
  // Over the wire, the authenticator's refusal text reaches the client under the standard
  // authentication_failed error URI.
  EXPECT_EQ(again.error().uri, "wamp.error.authentication_failed");
  EXPECT_EQ(again.error().text, "invalid authid");

  auto handler = [](std::stop_token, List, Dict, Dict) { return wamp::InvocationResult{}; };
  EXPECT_TRUE((*plugin)->Register("com.tarv.tandrel.print_label", handler).ok());
  // This covers another plugin's namespace, a router namespace, and the bare plugin prefix with no
  // procedure under it. All must be refused.
  for (const char* foreign : {"com.tarv.morvath.read", "com.tarv.config.get", "com.tarv.tandrel"}) {
    auto refused = (*plugin)->Register(foreign, handler);
    ASSERT_FALSE(refused.ok()) << foreign;
    EXPECT_EQ(refused.error().uri, "wamp.error.not_authorized") << foreign;
  }

  auto debug = auth->CreateDebugKey("morvath");
  ASSERT_TRUE(debug.ok());
  // A debug key opens two sessions in a row. Each one registers a different procedure under
  // morvath's prefix.
  for (int i = 0; i < 2; ++i) {
    auto session = dial(*debug);
    ASSERT_TRUE(session.ok()) << session.error().text;
    EXPECT_EQ(wamp::TextOr((*session)->WelcomeDetails(), "authid"), "morvath");
    EXPECT_TRUE((*session)->Register("com.tarv.morvath.read" + std::to_string(i), handler).ok());
    (*session)->Close();
  }
  // A key sent as a byte string: JSON carries it as "\u0000" and its Base64.
  const std::string bytesKey = *NewKey();
  // A fresh launch key is needed because the earlier one was consumed by the first dial.
  auth->SetAuthKey("tandrel", bytesKey);
  // A raw connection lets the test write the HELLO itself, so authid can be sent in the
  // byte-string form that the client API would not produce.
  auto raw = wstest::RawWss::Connect((*server)->Port(), pki->caFile);
  ASSERT_TRUE(raw);
  raw->UpgradeWith("wamp.2.json");
  const auto bytes = std::vector<std::uint8_t>(bytesKey.begin(), bytesKey.end());
  raw->SendText(R"([1, "tarv", {"roles": {"callee": {}}, "authmethods": ["tarv-authid"],
                  "authid": "\u0000)" +
                platform::EncodeBase64(bytes, platform::Base64::kStandard) + R"("}])");
  auto welcome = raw->Read();
  ASSERT_TRUE(welcome);
  const Value reply = Value::parse(welcome->payload);
  // WAMP message type 2 is WELCOME, so the byte-string key was accepted. The details must carry
  // the plugin's name.
  EXPECT_EQ(reply.at(0), 2) << reply.dump();
  EXPECT_EQ(reply.at(2).at("authid"), "tandrel") << reply.dump();
  raw->Kill();

  (*plugin)->Close();
  (*server)->Close();
}

}  // namespace
}  // namespace plugin
