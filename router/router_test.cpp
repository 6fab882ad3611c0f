// The router's realm policies: log-record stamping, registration rights, status logins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing.h"
#include "router/logging/component.h"
#include "router/logging/file.h"
#include "router/router.h"
#include "router/status_auth.h"
#include "wamp/client.h"
#include "wamp/testing.h"

namespace router {
namespace {

using wamp::Dict;
using wamp::List;
using wamp::Value;

wamp::Message publish(std::string topic, List args) {
  wamp::msg::Publish p;
  p.request = 1;
  p.topic = std::move(topic);
  p.args = std::move(args);
  return p;
}

TEST(Authorize, StampsThePluginIntoItsLogRecordsOnly) {
  Router r("localhost:0", {}, false);
  const Dict plugin{{"authrole", "plugin"}, {"authid", "tandrel"}};
  const Value fields = Value::object({{"plugin", "tandrel"}});
  struct Case {
    std::string name;
    Dict session;
    std::string topic;
    List args;
    List want;
  };
  const Case cases[] = {
      {"no fields", plugin, "com.tarv.logging.log", {1, "hi"}, {1, "hi", fields}},
      {"foreign plugin value replaced, other fields kept", plugin, "com.tarv.logging.log",
       {1, "hi", Value::object({{"plugin", "other"}, {"k", 2}})},
       {1, "hi", Value::object({{"plugin", "tandrel"}, {"k", 2}})}},
      {"text fields are lost", plugin, "com.tarv.logging.log", {0, "x", "text"}, {0, "x", fields}},
      {"no arguments", plugin, "com.tarv.logging.log", {}, {nullptr, nullptr, fields}},
      {"longer lists keep their tail", plugin, "com.tarv.logging.log", {2, "m", nullptr, "tail"},
       {2, "m", fields, "tail"}},
      {"status sessions unchanged", {{"authrole", "status"}, {"authid", "s"}},
       "com.tarv.logging.log", {1, "hi"}, {1, "hi"}},
      {"anonymous unchanged", {{"authrole", "anonymous"}}, "com.tarv.logging.log", {1}, {1}},
      {"other topics unchanged", plugin, "com.tarv.other", {1, "hi"}, {1, "hi"}},
  };
  for (const auto& c : cases) {
    auto m = publish(c.topic, c.args);
    auto allowed = r.Authorize(c.session, m);
    ASSERT_TRUE(allowed.ok() && *allowed) << c.name;
    EXPECT_EQ(std::get<wamp::msg::Publish>(m).args, c.want) << c.name;
  }
  wamp::Message call = wamp::msg::Call{1, {}, "com.tarv.logging.log", {1}, {}};
  EXPECT_TRUE(*r.Authorize(plugin, call));
  EXPECT_EQ(std::get<wamp::msg::Call>(call).args, List{1});
}

TEST(MayRegister, PluginsOnlyUnderTheirOwnName) {
  struct Case {
    std::string role, authid, procedure;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin", "tandrel", "com.tarv.tandrel.print_label", true},
      {"plugin", "morvath", "com.tarv.morvath.read", true},
      {"plugin", "tandrel", "com.tarv.morvath.read", false},
      {"plugin", "tandrel", "com.tarv.tandrel.", false},
      {"plugin", "tand", "com.tarv.tandrel.x", false},
      {"plugin", "", "com.tarv..x", false},
      {"plugin", "tandrel", "com.tarv.config.get", false},
      {"status", "tandrel", "com.tarv.tandrel.x", false},
      {"anonymous", "tandrel", "com.tarv.tandrel.x", false},
  };
  for (const auto& c : cases) {
    Dict session{{"authrole", c.role}, {"authid", c.authid}};
    EXPECT_EQ(MayRegister(session, c.procedure), c.allowed) << c.role << " " << c.procedure;
  }
}

TEST(StatusAuthenticator, AcceptsOnlyTheExactTextForm) {
  const std::string key = "AbCdEfGhIjKlMnOpQrSt-_";  // 22 characters, URL-safe alphabet
  statusAuthenticator auth([&]() -> kit::Result<std::string> { return key; });
  EXPECT_EQ(auth.AuthMethod(), "status");
  struct Case {
    std::string name;
    std::optional<Value> authid;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"text form", Value(key), ""},
      {"as a byte string", Value::binary(std::vector<std::uint8_t>(key.begin(), key.end())), ""},
      {"padded", Value(key + "=="), "invalid authid"},
      {"other letter case", Value("abCdEfGhIjKlMnOpQrSt-_"), "invalid authid"},
      {"standard alphabet", Value("AbCdEfGhIjKlMnOpQrSt+/"), "invalid authid"},
      {"empty", Value(""), "invalid authid"},
      {"missing", std::nullopt, "missing authid"},
      {"null", Value(nullptr), "missing authid"},
      {"a number", Value(42), "missing authid"},
  };
  for (const auto& c : cases) {
    Dict hello{{"authmethods", List{"status"}}};
    if (c.authid) hello["authid"] = *c.authid;
    auto welcome = auth.Authenticate(1, hello);
    if (c.error.empty()) {
      ASSERT_TRUE(welcome.ok()) << c.name;
      EXPECT_EQ(welcome->at("authrole"), "status");
      EXPECT_EQ(welcome->at("authmethod"), "status");
      EXPECT_EQ(welcome->at("authprovider"), "static");
      EXPECT_EQ(welcome->at("authid").get<std::string>().find(key), std::string::npos);
    } else {
      ASSERT_FALSE(welcome.ok()) << c.name;
      EXPECT_EQ(welcome.error().text, c.error) << c.name;
    }
  }
  statusAuthenticator broken([]() -> kit::Result<std::string> { return kit::Error("no key"); });
  EXPECT_EQ(broken.Authenticate(1, {{"authid", key}}).error().text, "no key");
}

TEST(StatusAuthenticator, GivesTheStatusRoleThroughTheRealm) {
  const std::string key = "0123456789abcdefghijkl";
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "tarv";
  realm.authenticators = {std::make_shared<statusAuthenticator>(
      [&]() -> kit::Result<std::string> { return key; })};
  ASSERT_TRUE(router.AddRealm(std::move(realm)).ok());

  wamp::ClientOptions o;
  o.realm = "tarv";
  o.log = &wamp::NullLogger();
  o.authmethods = {"status", "anonymous"};
  o.authid = key;
  auto ok = wamp::Client::ConnectLocalAsRemote(router, o);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(wamp::TextOr((*ok)->WelcomeDetails(), "authrole"), "status");

  o.authid = "wrong";
  auto refused = wamp::Client::ConnectLocalAsRemote(router, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().uri, "wamp.error.authentication_failed");
  EXPECT_EQ(refused.error().text, "invalid authid");
}

// A plugin session's record reaches the day's file with "plugin" set by the router,
// whatever the plugin sent; other sessions' records are written as sent.
TEST(Authorize, PluginRecordsLandInTheLogFileStamped) {
  platform::testing::TempDir dir;
  std::FILE* console = std::tmpfile();
  logging::Root root({.console = console, .clock = {}, .level = logging::Level::kDebug});
  ASSERT_TRUE(logging::InitLogging(root, std::string(dir.path())).ok());

  Router service("localhost:0", {}, false);
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "tarv";
  realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
  realm.authorizer = std::shared_ptr<wamp::Authorizer>(&service, [](wamp::Authorizer*) {});
  ASSERT_TRUE(router.AddRealm(std::move(realm)).ok());
  auto logs = logging::New([&] { return wamp::testing::JoinTrusted(router, "tarv"); }, root);
  ASSERT_TRUE(logs.ok()) << logs.error().text;

  auto plugin = *wamp::testing::JoinAs(router, "tarv", "tandrel", "plugin");
  auto page = *wamp::testing::JoinAs(router, "tarv", "", "anonymous");
  const Dict ack{{"acknowledge", true}};
  ASSERT_TRUE(plugin->Publish("com.tarv.logging.log", {1, "plain"}, {}, ack).ok());
  ASSERT_TRUE(plugin->Publish("com.tarv.logging.log",
                              {2, "forged", Value::object({{"plugin", "morvath"}, {"n", 7}})}, {},
                              ack).ok());
  ASSERT_TRUE(page->Publish("com.tarv.logging.log", {1, "from a page", Value::object({{"k", 1}})},
                            {}, ack).ok());
  // The component writes on its event thread: close it to drain what it has, then
  // wait for the file hook's own task to write it.
  (*logs)->Close();
  root.Flush();

  std::vector<Value> lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(Value::parse(line));
  }
  auto find = [&](std::string_view msg) -> const Value* {
    for (const auto& l : lines)
      if (l.value("msg", "") == msg) return &l;
    return nullptr;
  };
  const Value* plain = find("plain");
  const Value* forged = find("forged");
  const Value* fromPage = find("from a page");
  ASSERT_TRUE(plain && forged && fromPage) << Value(lines).dump();
  EXPECT_EQ(plain->value("plugin", ""), "tandrel");
  EXPECT_EQ(plain->value("level", ""), "info");
  EXPECT_EQ(forged->value("plugin", ""), "tandrel");
  EXPECT_EQ(forged->value("n", 0), 7);
  EXPECT_EQ(forged->value("level", ""), "error");
  EXPECT_FALSE(fromPage->contains("plugin"));
  EXPECT_EQ(fromPage->value("k", 0), 1);
  std::fclose(console);
}

}  // namespace
}  // namespace router
