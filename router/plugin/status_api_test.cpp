// The status and diagnostics procedures over an in-process router, with activation
// and fake processes behind them: role gates, arguments, the status table and its
// events, removal after shutdown.
#include "router/plugin/status_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/testing.h"
#include "router/plugin/activation.h"
#include "router/plugin/key_auth.h"
#include "router/plugin/testing.h"
#include "wamp/testing.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
using testing::FakeLauncher;
using testing::MakeConfig;
using testing::RecordingLog;
using testing::WaitUntil;
using wamp::List;
using wamp::Value;

// Used both for the realm the router serves and for every session the fixture joins.
constexpr char kRealm[] = "tarv";

// Each test gets a fresh router, config store, activator and status API, built in dependency order
// and torn down in reverse.
class StatusAPITest : public ::testing::Test {
 protected:
  StatusAPITest() {
    // Anonymous joins are allowed so RoleGates can show that the role, not the join, is what gets
    // refused.
    wamp::RealmConfig realm;
    realm.name = kRealm;
    realm.allowAnonymous = true;
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
    auto opened = config::Config::Open(dir_.path() + "/config.db");
    EXPECT_TRUE(opened.ok());
    store_ = std::move(*opened);
    // The activator's key callback writes launch keys into keys_, the same authenticator whose
    // CreateDebugKey backs the debug-key procedure.
    activator_ = std::make_unique<Activator>(
        [this](const std::string& name, const std::string& key) { keys_.SetAuthKey(name, key); },
        log_.New("PluginActivation"), *store_, launcher_, Activator::Options{20ms, 5s});
    // Start must come before StatusAPI::New, because the API's collector consumes the queue Start
    // hands back.
    auto& statusCh = activator_->Start(snapshots_);
    // A 300 ms removal delay instead of the 2 s default keeps the removal test short; it sleeps
    // 500 ms to get past it.
    auto api = StatusAPI::New(
        [this] { return wamp::testing::JoinTrusted(router_, kRealm); }, statusCh, *store_,
        [this](const std::string& name) { return keys_.CreateDebugKey(name); },
        StatusAPI::Options{300ms});
    EXPECT_TRUE(api.ok()) << api.error().text;
    api_ = std::move(*api);
    // The status page subscribes before any snapshot is sent, so the inbox sees every event from a
    // plugin's first record on.
    status_ = Join("page", "status");
    EXPECT_TRUE(status_->Subscribe(std::string(kStatusChangedTopic), inbox_.Handler()).ok());
  }
  // Shutdown drains the collector first, so no event is published during teardown. The API is
  // reset before the activator because its status queue, and the store, must outlive the API.
  ~StatusAPITest() override {
    Shutdown();
    api_->Close();
    for (auto& s : sessions_) s->Close();
    router_.Close();
    api_.reset();
    activator_.reset();
    store_->Close();
  }

  void Shutdown() {
    // The destructor calls this again after tests that already shut down, so a closed snapshot
    // queue means there is nothing left to do.
    if (snapshots_.Closed()) return;
    snapshots_.Close();
    // Once Stopped fires, the events for the final "Shutting Down" records have been published and
    // Events can read them.
    EXPECT_TRUE(api_->Stopped().WaitFor(10s));
  }

  std::shared_ptr<wamp::Client> Join(const std::string& authid, const std::string& role) {
    // Sessions are kept in sessions_ so the destructor closes them before the router.
    auto c = wamp::testing::JoinAs(router_, kRealm, authid, role);
    EXPECT_TRUE(c.ok());
    sessions_.push_back(*c);
    return *c;
  }

  // [name, previous state or "null", new state or "null"] of every event so far.
  std::vector<std::vector<std::string>> Events(std::size_t atLeast) {
    std::vector<std::vector<std::string>> out;
    // WaitFor blocks until at least `atLeast` events have arrived. Each argument is reduced to its
    // "State" text, or to "null" when the record is absent.
    for (const auto& e : inbox_.WaitFor(atLeast)) {
      auto state = [](const Value& v) {
        return v.is_null() ? "null" : v["State"].get<std::string>();
      };
      out.push_back({e.args.at(0).get<std::string>(), state(e.args.at(1)), state(e.args.at(2))});
    }
    return out;
  }

  // The error URI and text of a call that must fail.
  static std::pair<std::string, std::string> Failure(kit::Result<wamp::CallResult> r) {
    EXPECT_FALSE(r.ok());
    // A call that unexpectedly succeeds yields an empty pair, so the caller's comparison fails as
    // well.
    if (r.ok()) return {};
    return {r.error().uri, r.error().text};
  }

  platform::testing::TempDir dir_;
  wamp::Router router_{wamp::NullLogger()};
  std::unique_ptr<config::Config> store_;
  FakeLauncher launcher_;
  RecordingLog log_;
  KeyAuthenticator keys_;
  kit::HandOff<Snapshot> snapshots_;
  std::unique_ptr<Activator> activator_;
  std::unique_ptr<StatusAPI> api_;
  std::shared_ptr<wamp::Client> status_;
  wamp::testing::Inbox inbox_;
  std::vector<std::shared_ptr<wamp::Client>> sessions_;
};

const std::pair<std::string, std::string> kNotAuthorized = {"wamp.error.not_authorized",
                                                            "Not Authorized"};
const std::pair<std::string, std::string> kNotFound = {"com.tarv.generic_error",
                                                       "Plugin not found"};

TEST_F(StatusAPITest, RoleGates) {
  auto anonymous = Join("", "anonymous");
  auto plugin = Join("x", "plugin");
  const char* all[] = {"com.tarv.status.get",        "com.tarv.diagnostics.get",
                       "com.tarv.diagnostics.set",   "com.tarv.plugin.restart",
                       "com.tarv.plugin.setEnabled", "com.tarv.plugin.debug.createAuthKey"};
  // Anonymous sessions are refused by every procedure. The plugin role may use only
  // diagnostics.set and restart, and diagnostics.set refuses even a status page.
  for (const char* procedure : all)
    EXPECT_EQ(Failure(anonymous->Call(procedure, {"x"})), kNotAuthorized) << procedure;
  for (const char* procedure :
       {"com.tarv.status.get", "com.tarv.diagnostics.get", "com.tarv.plugin.setEnabled",
        "com.tarv.plugin.debug.createAuthKey"})
    EXPECT_EQ(Failure(plugin->Call(procedure, {"x"})), kNotAuthorized) << procedure;
  EXPECT_EQ(Failure(status_->Call("com.tarv.diagnostics.set", {Value::object()})), kNotAuthorized);
}

TEST_F(StatusAPITest, StatusTableAndEventsInOrder) {
  // The extra arguments are ignored, and an empty table comes back as a single empty object.
  auto empty = status_->Call("com.tarv.status.get", {"ignored", 1});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->args, List{Value::object()});

  ASSERT_TRUE(snapshots_.Send(
      testing::Snap({{"x", MakeConfig("x-prog", std::vector<std::string>{"-v"})}})));
  ASSERT_EQ(Events(1).size(), 1u);
  ASSERT_TRUE(status_->Call("com.tarv.plugin.setEnabled", {"x", false}).ok());
  // Disabling a plugin adds two events: Stopping, then Stopped once the fake process has exited.
  ASSERT_EQ(Events(3).size(), 3u);  // Stopped once the process has ended
  ASSERT_TRUE(status_->Call("com.tarv.plugin.setEnabled", {"x", true}).ok());
  const auto events = Events(4);
  const std::vector<std::vector<std::string>> want = {{"x", "null", "Running"},
                                                      {"x", "Running", "Stopping"},
                                                      {"x", "Stopping", "Stopped"},
                                                      {"x", "Stopped", "Running"}};
  EXPECT_EQ(events, want);

  auto table = status_->Call("com.tarv.status.get");
  ASSERT_TRUE(table.ok());
  // A table entry carries the manifest record, its state, its diagnostics (null until set) and
  // whether it is enabled.
  EXPECT_EQ(table->args.at(0), Value::parse(R"({"x": {
    "Config": {"cmd": "x-prog", "args": ["-v"], "restartOnConfigChange": false,
               "sandboxing": {"lowIntegrity": true}, "raw": null},
    "State": "Running", "Diagnostics": null, "Enabled": true}})"));
}

TEST_F(StatusAPITest, Diagnostics) {
  ASSERT_TRUE(snapshots_.Send(testing::Snap({{"x", MakeConfig("x")}})));
  Events(1);
  auto none = status_->Call("com.tarv.diagnostics.get", {"x"});
  ASSERT_TRUE(none.ok());
  // Before a plugin sets diagnostics, the call returns a single null.
  EXPECT_EQ(none->args, List{nullptr});
  EXPECT_EQ(Failure(status_->Call("com.tarv.diagnostics.get", {"nobody"})), kNotFound);
  EXPECT_EQ(Failure(status_->Call("com.tarv.diagnostics.get")).first,
            "wamp.error.invalid_argument");

  auto x = Join("x", "plugin");
  // The caller's authid picks the plugin. Only the text field is expected back; the number 5 is
  // not kept.
  ASSERT_TRUE(x->Call("com.tarv.diagnostics.set", {Value{{"port", "COM3"}, {"count", 5}}}).ok());
  // Polled, because the new diagnostics need not be visible as soon as the set call returns.
  ASSERT_TRUE(WaitUntil([&] {
    auto d = status_->Call("com.tarv.diagnostics.get", {"x"});
    return d.ok() && d->args.at(0) == Value{{"port", "COM3"}};
  }));
  EXPECT_EQ(Failure(x->Call("com.tarv.diagnostics.set", {"text"})).first,
            "wamp.error.invalid_argument");
  // A plugin-role session whose authid matches no plugin gets "Plugin not found".
  EXPECT_EQ(Failure(Join("nobody", "plugin")->Call("com.tarv.diagnostics.set", {Value::object()})),
            kNotFound);
}

TEST_F(StatusAPITest, Restart) {
  ASSERT_TRUE(snapshots_.Send(testing::Snap({{"x", MakeConfig("x")}, {"y", MakeConfig("y")}})));
  Events(2);
  // Both processes must be running before restarts are counted; otherwise started number 3 could
  // be an initial launch.
  ASSERT_TRUE(launcher_.WaitStarted(2));
  // A plugin restarts only itself, whatever name it passes.
  auto x = Join("x", "plugin");
  ASSERT_TRUE(x->Call("com.tarv.plugin.restart", {"y"}).ok());
  ASSERT_TRUE(launcher_.WaitStarted(3));
  // MakeConfig set each Cmd to the plugin's name, so the last command tells which plugin was
  // relaunched.
  EXPECT_EQ(launcher_.Commands().back(), "x");
  // A status page names the plugin.
  ASSERT_TRUE(status_->Call("com.tarv.plugin.restart", {"y"}).ok());
  ASSERT_TRUE(launcher_.WaitStarted(4));
  EXPECT_EQ(launcher_.Commands().back(), "y");

  EXPECT_EQ(Failure(status_->Call("com.tarv.plugin.restart")).first, "wamp.error.invalid_argument");
  EXPECT_EQ(Failure(status_->Call("com.tarv.plugin.restart", {"nobody"})), kNotFound);
  // With no arguments, a plugin-role restart falls back to the caller's own authid, here one
  // without a plugin.
  EXPECT_EQ(Failure(Join("nobody", "plugin")->Call("com.tarv.plugin.restart")), kNotFound);
}

TEST_F(StatusAPITest, SetEnabled) {
  auto bad = Failure(status_->Call("com.tarv.plugin.setEnabled", {"x", "true"}));
  EXPECT_EQ(bad.first, "wamp.error.invalid_argument");
  // A boolean sent as the text "true" is refused with this exact message.
  EXPECT_EQ(bad.second, "Expected 2 argument(s) of type: string, boolean");
  EXPECT_EQ(Failure(status_->Call("com.tarv.plugin.setEnabled", {"x"})).first,
            "wamp.error.invalid_argument");

  // No plugin of that name yet: the key is written all the same.
  ASSERT_TRUE(status_->Call("com.tarv.plugin.setEnabled", {"x", false}).ok());
  // The default "1" would show through if the write had not happened.
  EXPECT_EQ(*store_->Get(EnabledKey("x"), "1"), "0");
  ASSERT_TRUE(snapshots_.Send(testing::Snap({{"x", MakeConfig("x")}})));
  // A disabled plugin first appears as Stopped and is never launched.
  EXPECT_EQ(Events(1), (std::vector<std::vector<std::string>>{{"x", "null", "Stopped"}}));
  EXPECT_EQ(launcher_.Started(), 0u);
}

TEST_F(StatusAPITest, DebugKeys) {
  std::set<std::string> keys;
  // The same name twice, plus a name with no plugin, each get a key; the set size of 3 proves that
  // all three keys differ.
  for (const char* name : {"x", "x", "nobody"}) {
    auto key = status_->Call("com.tarv.plugin.debug.createAuthKey", {name});
    ASSERT_TRUE(key.ok());
    const std::string text = key->args.at(0).get<std::string>();
    EXPECT_EQ(text.size(), 22u);
    keys.insert(text);
  }
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(Failure(status_->Call("com.tarv.plugin.debug.createAuthKey", {1})).first,
            "wamp.error.invalid_argument");
  // The router's own namespaces under "com.tarv." are no plugin's.
  for (const char* name : {"config", "status", "plugin", "logging", "diagnostics", "error"}) {
    auto refused = Failure(status_->Call("com.tarv.plugin.debug.createAuthKey", {name}));
    EXPECT_EQ(refused.first, "com.tarv.generic_error") << name;
    EXPECT_EQ(refused.second,
              fmt::format("invalid plugin name \"{}\": it is reserved for the router", name));
  }
}

TEST_F(StatusAPITest, RemovalAfterShutdownUnlessFoundAgain) {
  auto x = MakeConfig("x");
  ASSERT_TRUE(snapshots_.Send(testing::Snap({{"x", x}, {"y", MakeConfig("y")}})));
  Events(2);
  // Dropping y yields "Shutting Down", then after the delay a null record, and the table no longer
  // holds y.
  ASSERT_TRUE(snapshots_.Send(testing::Snap({{"x", x}})));  // y gone
  auto events = Events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], (std::vector<std::string>{"y", "Running", "Shutting Down"}));
  EXPECT_EQ(events[3], (std::vector<std::string>{"y", "Shutting Down", "null"}));
  auto table = status_->Call("com.tarv.status.get");
  ASSERT_TRUE(table.ok());
  EXPECT_FALSE(table->args.at(0).contains("y"));

  // x removed and found again within the delay keeps its entry.
  ASSERT_TRUE(snapshots_.Send(testing::Snap({})));
  ASSERT_TRUE(snapshots_.Send(testing::Snap({{"x", x}})));
  ASSERT_TRUE(WaitUntil([&] { return inbox_.Count() >= 6; }));
  // Any removal still pending would have fired by now and shown up as a null record.
  std::this_thread::sleep_for(500ms);  // past the removal delay
  events = Events(6);
  EXPECT_EQ(events[4], (std::vector<std::string>{"x", "Running", "Shutting Down"}));
  // From the sixth event on, none may be a removal: x's entry survives.
  for (std::size_t i = 5; i < events.size(); ++i) EXPECT_NE(events[i][2], "null") << i;
  EXPECT_EQ(events.back()[2], "Running");
  table = status_->Call("com.tarv.status.get");
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->args.at(0)["x"]["State"], "Running");
}

TEST_F(StatusAPITest, ShutdownRecordsComeBeforeTheStoppedSignal) {
  ASSERT_TRUE(snapshots_.Send(testing::Snap({{"x", MakeConfig("x")}, {"y", MakeConfig("y")}})));
  Events(2);
  // Closing the snapshot queue shuts down both plugins. Their records are handled before Stopped
  // fires, so both "Shutting Down" events are already in the inbox.
  Shutdown();
  int shuttingDown = 0;
  for (const auto& e : Events(4))
    if (e[2] == "Shutting Down") ++shuttingDown;
  EXPECT_EQ(shuttingDown, 2);
}

}  // namespace
}  // namespace plugin
