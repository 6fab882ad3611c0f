// The configuration component on a real in-process router and a real store: a status
// session, plugin sessions "a" and "b" and refused sessions call the procedures, and
// every session's inbox on the change topic shows who was told what. Afterwards the
// file is read back by the bbolt peer (testdata/boltpeer).
#include "router/config/component.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "router/config/store.h"
#include "router/config/test_util.h"
#include "router/logging/component.h"
#include "wamp/client.h"
#include "wamp/router.h"
#include "wamp/testing.h"

extern char** environ;

using namespace std::chrono_literals;

namespace config {
namespace {

using wamp::Value;

constexpr char kRealm[] = "tarv";
constexpr char kLogTopic[] = "com.tarv.logging.log";
constexpr char kFence[] = "fence";

// The events of one subscription. A test publishes a numbered fence on the same topic
// after each action; since the router delivers one subscriber's events in order, the
// events in front of the fence are all that the action caused.
class Inbox {
 public:
  wamp::EventHandler Handler() {
    return [this](wamp::List args, wamp::Dict kwargs, wamp::Dict) {
      std::lock_guard lock(mu_);
      if (args.size() == 2 && args[0] == kFence) {
        fences_ = args[1].get<int>();
      } else {
        events_.push_back({std::move(args), std::move(kwargs), {}});
      }
      cv_.notify_all();
    };
  }

  // The events before fence `n`, taken out of the inbox.
  std::vector<wamp::CallResult> TakeUntil(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return fences_ >= n; })) << "fence " << n;
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wamp::CallResult> events_;
  int fences_ = 0;
};

// The part of the router that the component lives in: the realm "tarv" (anonymous
// sessions allowed, a test authenticator in place of the router's two), the session
// factory, the logging component with the logger "ConfigComponent", and the
// component itself.
class Stack {
 public:
  explicit Stack(Config& store, bool withComponent = true) : store_(store) {
    wamp::RealmConfig realm;
    realm.name = kRealm;
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
    auto logs = logging::New(Factory());
    EXPECT_TRUE(logs.ok()) << logs.error().text;
    logging_ = std::move(*logs);
    if (withComponent) {
      auto c = Component::New(store_, Factory(), Logger());
      EXPECT_TRUE(c.ok()) << c.error().text;
      if (c.ok()) component_ = std::move(*c);
    }
  }
  ~Stack() {
    if (component_) component_->Close();
    for (auto& s : sessions_) s->Close();
    logging_->Close();
    router_.Close();
  }

  // The router's session factory: a trusted in-process session, remembered so that
  // a test can end it.
  util::ClientFactory Factory() {
    return [this]() -> kit::Result<std::shared_ptr<wamp::Client>> {
      auto c = wamp::testing::JoinTrusted(router_, kRealm);
      if (c.ok()) opened_.push_back(*c);
      return c;
    };
  }
  std::shared_ptr<logging::LogWriter> Logger() { return logging_->CreateLogger("ConfigComponent"); }

  // A session of `role` with `authid`, through the realm's authenticator.
  std::shared_ptr<wamp::Client> Join(const std::string& authid, const std::string& role) {
    auto c = wamp::testing::JoinAs(router_, kRealm, authid, role);
    EXPECT_TRUE(c.ok()) << role << " " << authid << ": " << (c.ok() ? "" : c.error().text);
    if (!c.ok()) return nullptr;
    sessions_.push_back(*c);
    return *c;
  }
  std::shared_ptr<wamp::Client> JoinTrusted() {
    auto c = wamp::testing::JoinTrusted(router_, kRealm);
    EXPECT_TRUE(c.ok());
    sessions_.push_back(*c);
    return *c;
  }

  wamp::Router& router() { return router_; }
  Component& component() { return *component_; }
  // The sessions the factory has opened, in order.
  const std::vector<std::shared_ptr<wamp::Client>>& opened() const { return opened_; }

 private:
  Config& store_;
  wamp::Router router_{wamp::NullLogger()};
  std::unique_ptr<logging::LoggerComponent> logging_;
  std::unique_ptr<Component> component_;
  std::vector<std::shared_ptr<wamp::Client>> opened_;
  std::vector<std::shared_ptr<wamp::Client>> sessions_;
};

// What a call answered: its arguments, or its error URI and message.
struct Answer {
  std::string uri;
  wamp::List args;
};

Answer call(wamp::Client& c, const std::string& procedure, wamp::List args) {
  auto r = c.Call("com.tarv.config." + procedure, std::move(args));
  if (r.ok()) return {"", std::move(r->args)};
  return {r.error().uri, {r.error().text}};
}

// Keys of one event, sorted (a batch's keys come in no fixed order).
std::vector<std::string> sortedKeys(const wamp::CallResult& event) {
  EXPECT_EQ(event.args.size(), 1u) << Value(event.args).dump();
  EXPECT_TRUE(event.kwargs.empty());
  std::vector<std::string> keys;
  if (event.args.size() != 1 || !event.args[0].is_array()) {
    ADD_FAILURE() << "the keys are not a list: " << Value(event.args).dump();
    return keys;
  }
  for (const auto& k : event.args[0]) keys.push_back(k.get<std::string>());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The store that each case starts from.
const Values kSeed = {
    {"global", "g"},
    {"pluginmeta.a.enabled", "1"},
    {"plugins.a.empty", ""},
    {"plugins.a.portWhitelist", "9100,9101"},
    {"plugins.a.scales[0].baud", "9600"},
    {"plugins.a.scales[0].port", "COM1"},
    {"plugins.ab.x", "not a's"},
    {"plugins.b.portWhitelist", "515"},
};

Values with(Values base, const Values& changes, const std::vector<std::string>& removed = {}) {
  for (const auto& k : removed) base.erase(k);
  for (const auto& [k, v] : changes) base[k] = v;
  return base;
}

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Config::Open(dir_.File("config.db"));
    ASSERT_TRUE(store.ok()) << store.error().text;
    store_ = std::move(*store);
    stack_.emplace(*store_);
    fencer_ = stack_->JoinTrusted();
    // Callers by name. "nobody" is a plugin session without an authentication id,
    // "a.x" a plugin whose name holds a dot, "admin" a role that the component
    // does not know.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> who = {
        {"status", {"status-key", "status"}},
        {"a", {"a", "plugin"}},
        {"b", {"b", "plugin"}},
        {"anonymous", {"", "anonymous"}},
        {"nobody", {"", "plugin"}},
        {"a.x", {"a.x", "plugin"}},
        {"admin", {"admin", "admin"}},
    };
    for (const auto& [name, id] : who) {
      auto session = stack_->Join(id.first, id.second);
      ASSERT_TRUE(session);
      sessions_[name] = session;
      ASSERT_TRUE(session->Subscribe(kConfigTopic, inboxes_[name].Handler()).ok());
    }
  }

  void TearDown() override { stack_.reset(); }

  wamp::Client& as(const std::string& name) { return *sessions_.at(name); }

  // Every session's events since the last call, by session; sessions told nothing
  // are left out.
  std::map<std::string, std::vector<wamp::CallResult>> told() {
    ++fence_;
    EXPECT_TRUE(fencer_->Publish(kConfigTopic, {kFence, fence_}).ok());
    std::map<std::string, std::vector<wamp::CallResult>> out;
    for (auto& [name, inbox] : inboxes_)
      if (auto events = inbox.TakeUntil(fence_); !events.empty()) out[name] = std::move(events);
    return out;
  }

  // The same, one event per session at most, as sorted keys.
  std::map<std::string, std::vector<std::string>> toldKeys() {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [name, events] : told()) {
      EXPECT_EQ(events.size(), 1u) << name << " was told more than once";
      out[name] = sortedKeys(events.front());
    }
    return out;
  }

  void reseed() {
    ASSERT_TRUE(store_->DeleteAll(""));
    ASSERT_TRUE(store_->SetBatch(kSeed));
    told();
  }

  testing::TempDir dir_;
  std::unique_ptr<Config> store_;
  std::optional<Stack> stack_;
  std::shared_ptr<wamp::Client> fencer_;
  std::map<std::string, std::shared_ptr<wamp::Client>> sessions_;
  std::map<std::string, Inbox> inboxes_;
  int fence_ = 0;
};

TEST_F(ComponentTest, ReadsAreScopedToTheCaller) {
  reseed();
  const Value aKeys = {"empty", "portWhitelist", "scales[0].baud", "scales[0].port"};
  Value allKeys = Value::array();
  for (const auto& [k, v] : kSeed) allKeys.push_back(k);
  struct Case {
    std::string caller, procedure;
    wamp::List args;
    wamp::List want;
  } cases[] = {
      // A plugin reads its own relative keys, a status session the full ones.
      {"a", "get", {"portWhitelist", "none"}, {"9100,9101"}},
      {"b", "get", {"portWhitelist", "none"}, {"515"}},
      {"status", "get", {"plugins.a.portWhitelist", "none"}, {"9100,9101"}},
      {"status", "get", {"global", "none"}, {"g"}},
      // An absent key and one that holds "" read as the default.
      {"a", "get", {"missing", "none"}, {"none"}},
      {"a", "get", {"empty", "none"}, {"none"}},
      // Nothing outside the scope can be named: a full key is taken as relative.
      {"a", "get", {"plugins.a.portWhitelist", "none"}, {"none"}},
      {"a", "get", {"global", "none"}, {"none"}},
      {"b", "get", {"scales[0].port", "none"}, {"none"}},
      // Surplus arguments are ignored.
      {"a", "get", {"portWhitelist", "none", 7}, {"9100,9101"}},
      // Keys: the scope cut, the prefix kept, in byte order; no match is null.
      {"a", "keys", {}, {aKeys}},
      {"a", "keys", {""}, {aKeys}},
      {"a", "keys", {"scales[0]."}, {{"scales[0].baud", "scales[0].port"}}},
      {"a", "keys", {"nothing"}, {nullptr}},
      {"b", "keys", {}, {{"portWhitelist"}}},
      {"status", "keys", {}, {allKeys}},
      {"status",
       "keys",
       {"plugins.a"},
       {Value::array({"plugins.a.empty", "plugins.a.portWhitelist", "plugins.a.scales[0].baud",
                      "plugins.a.scales[0].port", "plugins.ab.x"})}},
      // get_all the same, as an object; no match is an empty object.
      {"a",
       "get_all",
       {},
       {Value::object({{"empty", ""},
                       {"portWhitelist", "9100,9101"},
                       {"scales[0].baud", "9600"},
                       {"scales[0].port", "COM1"}})}},
      {"a", "get_all", {"scales[0].p"}, {Value::object({{"scales[0].port", "COM1"}})}},
      {"a", "get_all", {"nothing"}, {Value::object()}},
      {"b", "get_all", {}, {Value::object({{"portWhitelist", "515"}})}},
      {"status", "get_all", {"pluginmeta."}, {Value::object({{"pluginmeta.a.enabled", "1"}})}},
      {"status", "get_all", {"plugins.b."}, {Value::object({{"plugins.b.portWhitelist", "515"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.procedure + " " + Value(c.args).dump());
    Answer got = call(as(c.caller), c.procedure, c.args);
    EXPECT_EQ(got.uri, "") << Value(got.args).dump();
    EXPECT_EQ(Value(got.args), Value(c.want));
  }
  EXPECT_EQ(*store_->GetAll(""), kSeed);
  EXPECT_TRUE(told().empty()) << "a read was announced";
}

// Other tools may have written keys and values that are not UTF-8 into the file: they
// come back repaired (U+FFFD), as texts that every serialization carries.
TEST_F(ComponentTest, StoredBytesThatAreNotTextComeBackAsText) {
  ASSERT_TRUE(store_->SetBatch({{"plugins.a.caf\xc3", "v\xff"}, {"plugins.a.ok", "fine"}}));
  told();
  const std::string fixedKey = "plugins.a.caf\xef\xbf\xbd";
  struct Case {
    std::string caller, procedure;
    wamp::List args, want;
  } cases[] = {
      {"status", "keys", {"plugins.a."}, {Value::array({fixedKey, "plugins.a.ok"})}},
      {"a", "keys", {}, {Value::array({"caf\xef\xbf\xbd", "ok"})}},
      {"status",
       "get_all",
       {"plugins.a."},
       {Value::object({{fixedKey, "v\xef\xbf\xbd"}, {"plugins.a.ok", "fine"}})}},
      {"a", "get", {"ok", ""}, {"fine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.procedure);
    Answer got = call(as(c.caller), c.procedure, c.args);
    EXPECT_EQ(got.uri, "");
    EXPECT_EQ(Value(got.args), Value(c.want));
  }
  // The key can still be removed, by a prefix that is text.
  EXPECT_EQ(call(as("a"), "delete_all", {"caf"}).uri, "");
  EXPECT_EQ(*store_->Keys("plugins.a."), std::vector<std::string>{"plugins.a.ok"});
}

TEST_F(ComponentTest, ChangesAreScopedAndAnnouncedByTheirSource) {
  struct Case {
    std::string name, caller, procedure;
    wamp::List args;
    Values after;
    std::map<std::string, std::vector<std::string>> told;  // session: keys, sorted
  } cases[] = {
      // A plugin's change: its keys under its scope, full keys to status sessions only.
      {"plugin set",
       "a",
       "set",
       {"portWhitelist", "9100"},
       with(kSeed, {{"plugins.a.portWhitelist", "9100"}}),
       {{"status", {"plugins.a.portWhitelist"}}}},
      {"plugin set of a new key",
       "b",
       "set",
       {"scales[1].port", "COM2"},
       with(kSeed, {{"plugins.b.scales[1].port", "COM2"}}),
       {{"status", {"plugins.b.scales[1].port"}}}},
      {"plugin delete",
       "a",
       "delete",
       {"portWhitelist"},
       with(kSeed, {}, {"plugins.a.portWhitelist"}),
       {{"status", {"plugins.a.portWhitelist"}}}},
      {"plugin delete of an absent key",
       "a",
       "delete",
       {"absent"},
       kSeed,
       {{"status", {"plugins.a.absent"}}}},
      {"plugin set_all keeps only text values",
       "a",
       "set_all",
       {Value::object({{"x", "1"},
                       {"n", 2},
                       {"z", nullptr},
                       {"l", {"1"}},
                       {"bin", wamp::Value::binary({'h', 'i'})}})},
       with(kSeed, {{"plugins.a.x", "1"}, {"plugins.a.bin", "hi"}}),
       {{"status", {"plugins.a.bin", "plugins.a.x"}}}},
      {"plugin set_all of nothing", "a", "set_all", {Value::object()}, kSeed, {{"status", {}}}},
      {"plugin delete_all of its whole scope",
       "a",
       "delete_all",
       {},
       with(kSeed, {},
            {"plugins.a.empty", "plugins.a.portWhitelist", "plugins.a.scales[0].baud",
             "plugins.a.scales[0].port"}),
       {{"status",
         {"plugins.a.empty", "plugins.a.portWhitelist", "plugins.a.scales[0].baud",
          "plugins.a.scales[0].port"}}}},
      {"plugin delete_all of a prefix",
       "a",
       "delete_all",
       {"scales["},
       with(kSeed, {}, {"plugins.a.scales[0].baud", "plugins.a.scales[0].port"}),
       {{"status", {"plugins.a.scales[0].baud", "plugins.a.scales[0].port"}}}},
      {"plugin delete_and_set_all writes relative to the scope, not the prefix",
       "a",
       "delete_and_set_all",
       {"scales[0].", Value::object({{"scales[0].port", "COM9"}, {"other", "o"}, {"n", 1}})},
       with(kSeed, {{"plugins.a.scales[0].port", "COM9"}, {"plugins.a.other", "o"}},
            {"plugins.a.scales[0].baud"}),
       {{"status", {"plugins.a.other", "plugins.a.scales[0].baud", "plugins.a.scales[0].port"}}}},
      // A status session's change: full keys, told to each plugin whose keys changed.
      {"status set of a plugin's key",
       "status",
       "set",
       {"plugins.a.portWhitelist", "1"},
       with(kSeed, {{"plugins.a.portWhitelist", "1"}}),
       {{"a", {"portWhitelist"}}}},
      {"status set of a deeper key",
       "status",
       "set",
       {"plugins.b.scales[0].port", "COM3"},
       with(kSeed, {{"plugins.b.scales[0].port", "COM3"}}),
       {{"b", {"scales[0].port"}}}},
      {"status set of plugins.a.b.c",
       "status",
       "set",
       {"plugins.a.b.c", "v"},
       with(kSeed, {{"plugins.a.b.c", "v"}}),
       {{"a", {"b.c"}}}},
      {"status set of an enabled key",
       "status",
       "set",
       {"pluginmeta.a.enabled", "0"},
       with(kSeed, {{"pluginmeta.a.enabled", "0"}}),
       {}},
      {"status set of a key of no plugin",
       "status",
       "set",
       {"global", "h"},
       with(kSeed, {{"global", "h"}}),
       {}},
      {"status set of a scope without a relative key",
       "status",
       "set",
       {"plugins.a.", "v"},
       with(kSeed, {{"plugins.a.", "v"}}),
       {}},
      {"status set of a relative key with a line feed",
       "status",
       "set",
       {"plugins.a.x\ny", "v"},
       with(kSeed, {{"plugins.a.x\ny", "v"}}),
       {}},
      {"status set of a plugin with a dot in its name is a's",
       "status",
       "set",
       {"plugins.a.x.k", "v"},
       with(kSeed, {{"plugins.a.x.k", "v"}}),
       {{"a", {"x.k"}}}},
      {"status set_all over several plugins",
       "status",
       "set_all",
       {Value::object(
           {{"plugins.a.k", "1"}, {"plugins.b.k", "2"}, {"plugins.b.j", "3"}, {"global", "4"}})},
       with(kSeed,
            {{"plugins.a.k", "1"}, {"plugins.b.k", "2"}, {"plugins.b.j", "3"}, {"global", "4"}}),
       {{"a", {"k"}}, {"b", {"j", "k"}}}},
      {"status delete",
       "status",
       "delete",
       {"plugins.b.portWhitelist"},
       with(kSeed, {}, {"plugins.b.portWhitelist"}),
       {{"b", {"portWhitelist"}}}},
      {"status delete_all of the whole store",
       "status",
       "delete_all",
       {},
       {},
       {{"a", {"empty", "portWhitelist", "scales[0].baud", "scales[0].port"}},
        {"b", {"portWhitelist"}}}},
      {"status delete_all of the enabled keys",
       "status",
       "delete_all",
       {"pluginmeta."},
       with(kSeed, {}, {"pluginmeta.a.enabled"}),
       {}},
      {"status delete_and_set_all",
       "status",
       "delete_and_set_all",
       {"plugins.b.", Value::object({{"plugins.b.new", "1"}, {"plugins.a.x", "2"}})},
       with(kSeed, {{"plugins.b.new", "1"}, {"plugins.a.x", "2"}}, {"plugins.b.portWhitelist"}),
       {{"a", {"x"}}, {"b", {"new", "portWhitelist"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reseed();
    Answer got = call(as(c.caller), c.procedure, c.args);
    EXPECT_EQ(got.uri, "") << Value(got.args).dump();
    EXPECT_TRUE(got.args.empty()) << Value(got.args).dump();
    EXPECT_EQ(*store_->GetAll(""), c.after);
    EXPECT_EQ(toldKeys(), c.told);
  }
}

// A delete_all that matches nothing is still announced to status sessions, with an
// absent list (null), not an empty one; an empty set_all announces an empty list.
TEST_F(ComponentTest, ADeleteAllThatMatchesNothingAnnouncesNull) {
  reseed();
  EXPECT_EQ(call(as("b"), "delete_all", {"nothing"}).uri, "");
  EXPECT_EQ(*store_->GetAll(""), kSeed);
  auto events = told();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events["status"].size(), 1u);
  EXPECT_EQ(Value(events["status"][0].args), Value({nullptr}));

  // The same session's next change, an empty batch, is a list again.
  EXPECT_EQ(call(as("b"), "set_all", {Value::object()}).uri, "");
  events = told();
  ASSERT_EQ(events["status"].size(), 1u);
  EXPECT_EQ(Value(events["status"][0].args), Value({Value::array()}));
}

Value bytes(std::string_view s) {
  return Value::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
}

constexpr char kNotText[] = "Keys, prefixes and values must be valid UTF-8 text";

TEST_F(ComponentTest, RefusalsAndFailuresChangeNothingAndAnnounceNothing) {
  const std::string notAuthorized = "wamp.error.not_authorized";
  const std::string invalid = "wamp.error.invalid_argument";
  const std::string generic = "com.tarv.generic_error";
  const std::string optionalString =
      "Optional argument(s) supplied with invalid type(s). Expected: [[string = \"\"]]";
  const std::string tooLong(32768 - std::string("plugins.a.").size() + 1, 'k');
  struct Case {
    std::string caller, procedure;
    wamp::List args;
    std::string uri, message;
  } cases[] = {
      // The scope comes first: refused callers never learn about their arguments.
      {"anonymous", "get", {"portWhitelist", "none"}, notAuthorized, "Not Authorized"},
      {"anonymous", "get", {}, notAuthorized, "Not Authorized"},
      {"anonymous", "set", {1}, notAuthorized, "Not Authorized"},
      {"anonymous", "delete_all", {}, notAuthorized, "Not Authorized"},
      {"nobody", "keys", {5}, notAuthorized, "Not Authorized"},
      {"nobody", "set", {"k", "v"}, notAuthorized, "Not Authorized"},
      {"admin", "get_all", {}, notAuthorized, "Not Authorized"},
      {"a.x", "get", {"k", "none"}, notAuthorized, "Not Authorized"},
      {"a.x", "set", {"k", "v"}, notAuthorized, "Not Authorized"},
      // Arguments, with the decoder's messages.
      {"a", "get", {"portWhitelist"}, invalid, "Expected 2 argument(s) of type: string, string"},
      {"a", "get", {1, "none"}, invalid, "Expected 2 argument(s) of type: string, string"},
      {"status", "get", {}, invalid, "Expected 2 argument(s) of type: string, string"},
      {"a", "set", {"k"}, invalid, "Expected 2 argument(s) of type: string, string"},
      {"a", "set", {"k", 1}, invalid, "Expected 2 argument(s) of type: string, string"},
      {"a", "set", {"k", nullptr}, invalid, "Expected 2 argument(s) of type: string, string"},
      {"a", "delete", {}, invalid, "Expected 1 argument(s) of type: string"},
      {"status", "delete", {true}, invalid, "Expected 1 argument(s) of type: string"},
      {"a", "set_all", {}, invalid, "Expected 1 argument(s) of type: object"},
      {"a", "set_all", {"k"}, invalid, "Expected 1 argument(s) of type: object"},
      {"a", "delete_and_set_all", {"p"}, invalid, "Expected 2 argument(s) of type: string, object"},
      {"a",
       "delete_and_set_all",
       {Value::object(), "p"},
       invalid,
       "Expected 2 argument(s) of type: string, object"},
      {"a", "keys", {5}, invalid, optionalString},
      {"status", "keys", {nullptr}, invalid, optionalString},
      {"a", "get_all", {Value::object()}, invalid, optionalString},
      {"a", "delete_all", {1}, invalid, optionalString},
      // Keys, prefixes and values must be text: a byte string that is not UTF-8 would
      // be stored as it came and sent back as a text that no peer can read.
      {"status", "set", {"plugins.a.\xff\xfe", "v"}, invalid, kNotText},
      {"a", "set", {bytes("k\xff"), "v"}, invalid, kNotText},
      {"a", "set", {"k", bytes("v\xc3")}, invalid, kNotText},
      {"status", "get", {bytes("\xed\xa0\x80"), "d"}, invalid, kNotText},
      {"a", "delete", {bytes("\xfe")}, invalid, kNotText},
      {"status", "keys", {bytes("plugins.\xff")}, invalid, kNotText},
      {"status", "get_all", {bytes("\xc3")}, invalid, kNotText},
      {"a", "delete_all", {bytes("\xc3")}, invalid, kNotText},
      {"status",
       "set_all",
       {Value::object({{"plugins.a.new", "1"}, {"plugins.a.bad", bytes("\xff")}})},
       invalid,
       kNotText},
      {"status",
       "delete_and_set_all",
       {"plugins.", Value::object({{"plugins.a.x", bytes("x\x80")}})},
       invalid,
       kNotText},
      {"status", "delete_and_set_all", {bytes("\xff"), Value::object()}, invalid, kNotText},
      // Store failures, with the store's text; a failed batch writes nothing.
      {"status", "set", {"", "v"}, generic, "key required"},
      {"a", "set", {tooLong, "v"}, generic, "key too large"},
      {"status",
       "set_all",
       {Value::object({{"plugins.a.new", "1"}, {"", "v"}})},
       generic,
       "key required"},
      {"status",
       "delete_and_set_all",
       {"plugins.", Value::object({{"", "v"}})},
       generic,
       "key required"},
  };
  ASSERT_TRUE(store_->SetBatch(kSeed));
  told();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.procedure + " " +
                 Value(c.args).dump(-1, ' ', false, Value::error_handler_t::replace));
    Answer got = call(as(c.caller), c.procedure, c.args);
    EXPECT_EQ(got.uri, c.uri);
    EXPECT_EQ(Value(got.args), Value({c.message}));
    EXPECT_EQ(*store_->GetAll(""), kSeed);
    EXPECT_TRUE(told().empty());
  }
}

// Changes made inside the router: without a caller's role the change goes to both
// status sessions and plugins; the role "status" (as the status API writes enabled
// keys) keeps it from status sessions.
TEST_F(ComponentTest, ChangesOfTheRouterAreAnnouncedByTheirSource) {
  struct Case {
    std::string name;
    std::any source;
    std::string key;
    std::map<std::string, std::vector<std::string>> told;
  } cases[] = {
      {"no source", {}, "plugins.b.k", {{"status", {"plugins.b.k"}}, {"b", {"k"}}}},
      {"a source that is no caller's",
       std::string("status"),
       "plugins.a.k",
       {{"status", {"plugins.a.k"}}, {"a", {"k"}}}},
      {"a role the component does not know",
       WampSource{"admin"},
       "plugins.a.k",
       {{"status", {"plugins.a.k"}}, {"a", {"k"}}}},
      {"the status API's enabled key", WampSource{"status"}, "pluginmeta.b.enabled", {}},
      {"a plugin's role", WampSource{"plugin"}, "plugins.b.k", {{"status", {"plugins.b.k"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Set(c.key, "v", c.source));
    EXPECT_EQ(toldKeys(), c.told);
  }
}

// The events carry the keys as one list argument and nothing else; the one event of
// a change reaches every status session.
TEST_F(ComponentTest, EventsHaveTheKeysAsTheirOnlyArgument) {
  auto second = stack_->Join("another-status-key", "status");
  Inbox inbox;
  ASSERT_TRUE(second->Subscribe(kConfigTopic, inbox.Handler()).ok());
  ASSERT_EQ(call(as("b"), "set", {"k", "v"}).uri, "");
  auto events = told();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events["status"].size(), 1u);
  EXPECT_EQ(Value(events["status"][0].args), Value::parse(R"([["plugins.b.k"]])"));
  EXPECT_TRUE(events["status"][0].kwargs.empty());
  auto other = inbox.TakeUntil(fence_);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(Value(other[0].args), Value::parse(R"([["plugins.b.k"]])"));
}

TEST_F(ComponentTest, AFailedPublicationIsLoggedAndTheChangeStands) {
  Inbox logs;
  ASSERT_TRUE(fencer_->Subscribe(kLogTopic, logs.Handler()).ok());
  // The factory's second session is the component's (the first is the logging
  // component's). Ending it makes every publication fail.
  ASSERT_EQ(stack_->opened().size(), 2u);
  stack_->opened()[1]->Close();

  ASSERT_TRUE(store_->Set("plugins.a.k", "v"));
  EXPECT_EQ(*store_->Get("plugins.a.k", ""), "v");
  // The records were published before the change returned, so they come before this
  // fence (which the logging component drops as a bad record).
  ASSERT_TRUE(fencer_->Publish(kLogTopic, {kFence, 1}, {}, {{"exclude_me", false}}).ok());
  auto records = logs.TakeUntil(1);
  ASSERT_EQ(records.size(), 2u);
  std::vector<std::string> messages;
  for (const auto& r : records) {
    ASSERT_EQ(r.args.size(), 3u) << Value(r.args).dump();
    EXPECT_EQ(r.args[0], 2);
    EXPECT_EQ(r.args[2], Value::object({{"source", "ConfigComponent"}}));
    messages.push_back(r.args[1].get<std::string>());
  }
  std::sort(messages.begin(), messages.end());
  const std::string plugin = "Error publishing config update (plugin):";
  const std::string status = "Error publishing config update (status):";
  EXPECT_EQ(messages[0].substr(0, plugin.size()), plugin);
  EXPECT_EQ(messages[1].substr(0, status.size()), status);
  // The client's own text follows directly.
  EXPECT_GT(messages[0].size(), plugin.size());
  EXPECT_EQ(messages[0].substr(plugin.size()), messages[1].substr(status.size()));
  EXPECT_TRUE(told().empty());
}

TEST_F(ComponentTest, CloseWithdrawsTheProceduresAndStopsTheEvents) {
  stack_->component().Close();
  stack_->component().Close();  // a second close is harmless
  EXPECT_EQ(call(as("status"), "get", {"global", "none"}).uri, "wamp.error.no_such_procedure");
  ASSERT_TRUE(store_->Set("plugins.a.k", "v"));
  EXPECT_TRUE(told().empty());
}

// Many callers at once: every change is made and every plugin's change announced
// once to the status session.
TEST_F(ComponentTest, ConcurrentCallsAreEachMadeAndAnnounced) {
  constexpr int kPerCaller = 50;
  std::vector<kit::Future<kit::Result<wamp::CallResult>>> calls;
  for (int i = 0; i < kPerCaller; ++i) {
    for (const std::string plugin : {"a", "b"})
      calls.push_back(
          as(plugin).CallAsync("com.tarv.config.set", {"k" + std::to_string(i), plugin}));
    calls.push_back(as("status").CallAsync("com.tarv.config.set",
                                           {"plugins.a.s" + std::to_string(i), "status"}));
  }
  for (auto& f : calls) ASSERT_TRUE(f.Get().ok());
  auto events = told();
  ASSERT_EQ(events["status"].size(), 2u * kPerCaller);
  ASSERT_EQ(events["a"].size(), 1u * kPerCaller);
  EXPECT_EQ(events.count("b"), 0u);
  EXPECT_EQ(store_->Keys("plugins.a.")->size(), 2u * kPerCaller);
  EXPECT_EQ(store_->Keys("plugins.b.")->size(), 1u * kPerCaller);
}

// --- New --------------------------------------------------------------------

class NewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Config::Open(dir_.File("config.db"));
    ASSERT_TRUE(store.ok()) << store.error().text;
    store_ = std::move(*store);
  }
  testing::TempDir dir_;
  std::unique_ptr<Config> store_;
};

TEST_F(NewTest, AFactoryErrorIsReturnedUnchanged) {
  Stack stack(*store_, /*withComponent=*/false);
  const kit::Error failure("wamp.error.no_such_realm", "no session for you");
  auto c = Component::New(
      *store_, [&]() -> kit::Result<std::shared_ptr<wamp::Client>> { return failure; },
      stack.Logger());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), failure);
}

TEST_F(NewTest, ARegistrationFailureClosesTheSessionAndListensToNothing) {
  Stack stack(*store_, /*withComponent=*/false);
  auto squatter = stack.JoinTrusted();
  ASSERT_TRUE(squatter
                  ->Register("com.tarv.config.keys",
                             [](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                               return wamp::InvocationResult{{"squatter"}, {}, ""};
                             })
                  .ok());
  auto status = stack.Join("status-key", "status");
  Inbox inbox;
  ASSERT_TRUE(status->Subscribe(kConfigTopic, inbox.Handler()).ok());

  auto c = Component::New(*store_, stack.Factory(), stack.Logger());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().uri, "wamp.error.procedure_already_exists");
  ASSERT_EQ(stack.opened().size(), 2u);
  EXPECT_TRUE(stack.opened()[1]->Done().Fired());
  // The procedures registered before the failure went with the session.
  auto get = status->Call("com.tarv.config.get", {"k", "d"});
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error().uri, "wamp.error.no_such_procedure");
  // No listener was left behind: a change is announced to nobody.
  ASSERT_TRUE(store_->Set("plugins.a.k", "v"));
  ASSERT_TRUE(squatter->Publish(kConfigTopic, {kFence, 1}).ok());
  EXPECT_TRUE(inbox.TakeUntil(1).empty());
}

// --- The file -------------------------------------------------------------------

// Runs the bbolt peer and returns its standard output, or fails.
std::string boltpeer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{BOLTPEER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (err == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "boltpeer: " << text;
  } else {
    ADD_FAILURE() << "cannot start " << cargv[0];
  }
  ::close(out[0]);
  return text;
}

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The keys and values written through the procedures are in "config.db" as bbolt
// reads it once the router is gone, and a router started again on the file serves them.
TEST_F(NewTest, SettingsSurviveARestartOfTheRouter) {
  struct stat st {};
  ASSERT_EQ(::stat(BOLTPEER_PATH, &st), 0)
      << "the Go peer " << BOLTPEER_PATH
      << " is missing: it is built by the CTest fixture config_boltpeer_build";
  const Values written = {
      {"global", "x"},
      {"pluginmeta.a.enabled", "0"},
      {"plugins.a.portWhitelist", "9100"},
      {"plugins.b.scales[0].port", "COM1"},
      {"plugins.b.unicode",
       "gr\xc3\xbc\xc3\x9f"
       "e"},
  };
  {
    Stack stack(*store_);
    ASSERT_EQ(call(*stack.Join("status-key", "status"), "set_all",
                   {Value::object({{"global", "x"}, {"pluginmeta.a.enabled", "0"}})})
                  .uri,
              "");
    ASSERT_EQ(call(*stack.Join("a", "plugin"), "set", {"portWhitelist", "9100"}).uri, "");
    ASSERT_EQ(call(*stack.Join("b", "plugin"), "set_all",
                   {Value::object({{"scales[0].port", "COM1"},
                                   {"unicode",
                                    "gr\xc3\xbc\xc3\x9f"
                                    "e"}})})
                  .uri,
              "");
  }
  store_.reset();  // the process ends: the file is closed and its lock released

  std::string want;
  for (const auto& [k, v] : written) want += hex("config") + " " + hex(k) + " " + hex(v) + "\n";
  EXPECT_EQ(boltpeer({"dump", dir_.File("config.db")}), want);

  auto store = Config::Open(dir_.File("config.db"));
  ASSERT_TRUE(store.ok()) << store.error().text;
  store_ = std::move(*store);
  Stack stack(*store_);
  EXPECT_EQ(Value(call(*stack.Join("a", "plugin"), "get", {"portWhitelist", "none"}).args),
            Value({"9100"}));
  EXPECT_EQ(Value(call(*stack.Join("b", "plugin"), "get_all", {}).args),
            Value({Value::object({{"scales[0].port", "COM1"},
                                  {"unicode",
                                   "gr\xc3\xbc\xc3\x9f"
                                   "e"}})}));
  Value all = Value::object();
  for (const auto& [k, v] : written) all[k] = v;
  EXPECT_EQ(Value(call(*stack.Join("status-key", "status"), "get_all", {}).args), Value({all}));
}

}  // namespace
}  // namespace config
