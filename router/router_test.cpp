// The router's realm policies: log-record stamping, registration rights, status logins.
#include "router/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "platform/testing.h"
#include "router/logging/component.h"
#include "router/logging/file.h"
#include "router/status_auth.h"
#include "wamp/client.h"
#include "wamp/testing.h"

namespace router {
namespace {

using wamp::Dict;
using wamp::List;
using wamp::Value;

// Wraps a Publish as a wamp::Message so that Authorize can rewrite its args in place. Callers read
// the result back with std::get.
wamp::Message publish(std::string topic, List args) {
  wamp::msg::Publish p;
  p.request = 1;
  p.topic = std::move(topic);
  p.args = std::move(args);
  return p;
}

// Calls Authorize on a Router that was never started: the constructor only stores its arguments
// and a default RecordLimiter. Every case must be admitted; what is checked is the shape of args
// afterwards. Trace of "no arguments" for the plugin: the empty list is padded to three nulls,
// args[2] is not an object so it becomes {}, and "plugin" is set from authid, giving {null, null,
// {"plugin":"tandrel"}}.
TEST(Authorize, OnlyPluginsNameThemselvesInTheirLogRecords) {
  // The "HOST:PORT" text is only stored here; splitHost runs inside run(), which this test never
  // reaches.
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
  // For a plugin, a third argument that is not an object is replaced, so "text" is lost. For other
  // roles only an object third argument loses its "plugin" key, and short lists stay as they are.
  // Topics other than the log topic never reach admitRecord.
  const Case cases[] = {
      {"no fields", plugin, "com.tarv.logging.log", {1, "hi"}, {1, "hi", fields}},
      {"foreign plugin value replaced, other fields kept",
       plugin,
       "com.tarv.logging.log",
       {1, "hi", Value::object({{"plugin", "other"}, {"k", 2}})},
       {1, "hi", Value::object({{"plugin", "tandrel"}, {"k", 2}})}},
      {"text fields are lost", plugin, "com.tarv.logging.log", {0, "x", "text"}, {0, "x", fields}},
      {"no arguments", plugin, "com.tarv.logging.log", {}, {nullptr, nullptr, fields}},
      {"longer lists keep their tail",
       plugin,
       "com.tarv.logging.log",
       {2, "m", nullptr, "tail"},
       {2, "m", fields, "tail"}},
      {"status sessions unchanged",
       {{"authrole", "status"}, {"authid", "s"}},
       "com.tarv.logging.log",
       {1, "hi"},
       {1, "hi"}},
      {"anonymous unchanged", {{"authrole", "anonymous"}}, "com.tarv.logging.log", {1}, {1}},
      {"a page's plugin field removed",
       {{"authrole", "anonymous"}},
       "com.tarv.logging.log",
       {1, "hi", Value::object({{"plugin", "tandrel"}, {"k", 2}})},
       {1, "hi", Value::object({{"k", 2}})}},
      {"a status session's plugin field removed",
       {{"authrole", "status"}, {"authid", "s"}},
       "com.tarv.logging.log",
       {1, "hi", Value::object({{"plugin", "tandrel"}})},
       {1, "hi", Value::object()}},
      {"other topics unchanged", plugin, "com.tarv.other", {1, "hi"}, {1, "hi"}},
      {"other topics keep a plugin field",
       {{"authrole", "anonymous"}},
       "app.news",
       {1, "hi", Value::object({{"plugin", "tandrel"}})},
       {1, "hi", Value::object({{"plugin", "tandrel"}})}},
  };
  // Each case builds a fresh message because Authorize mutates it. These sessions have no
  // "session" key, so recordOrigin names them "session ? (...)", and the default limiter has to
  // admit every one of these records.
  for (const auto& c : cases) {
    auto m = publish(c.topic, c.args);
    auto allowed = r.Authorize(c.session, m);
    ASSERT_TRUE(allowed.ok() && *allowed) << c.name;
    EXPECT_EQ(std::get<wamp::msg::Publish>(m).args, c.want) << c.name;
  }
  // A Call is neither a Subscribe nor a Publish, so Authorize passes it unchanged even though it
  // names the log topic.
  wamp::Message call = wamp::msg::Call{1, {}, "com.tarv.logging.log", {1}, {}};
  EXPECT_TRUE(*r.Authorize(plugin, call));
  EXPECT_EQ(std::get<wamp::msg::Call>(call).args, List{1});
}

// The log topic carries every session's records (print jobs, printers, addresses):
// only status sessions may read it (in-process components are never asked).
TEST(Authorize, OnlyStatusSessionsSubscribeToTheLogTopic) {
  Router r("localhost:0", {}, false);
  struct Case {
    std::string role, topic;
    bool allowed;
  };
  // MaySubscribe compares the whole topic with kLogTopic, so "com.tarv.logging.log.x" is open to
  // anyone. An empty role is not "status" and is refused on the log topic.
  const Case cases[] = {
      {"status", "com.tarv.logging.log", true},
      {"anonymous", "com.tarv.logging.log", false},
      {"plugin", "com.tarv.logging.log", false},
      {"", "com.tarv.logging.log", false},
      {"anonymous", "com.tarv.morvath.value_changed_0", true},
      {"anonymous", "com.tarv.logging.log.x", true},
  };
  for (const auto& c : cases) {
    wamp::Message m = wamp::msg::Subscribe{1, {}, c.topic};
    // The authid is set but ignored: MaySubscribe reads only authrole.
    auto allowed = r.Authorize({{"authrole", c.role}, {"authid", "x"}}, m);
    EXPECT_TRUE(allowed.ok() && *allowed == c.allowed) << c.role << " " << c.topic;
  }
}

// Registration and publication rights of remote sessions: a plugin owns the URIs
// under its name; the system's other topics and the WAMP meta topics are the
// router's own, except the log record topic, on which every session publishes;
// topics outside are open.
TEST(RealmRights, PluginsOwnTheirNamesAndEverySessionLogs) {
  struct Case {
    std::string role, authid, uri;
    bool mayRegister, mayPublish;
  };
  // Worked cases: with authid "tand" the prefix is "com.tarv.tand.", which "com.tarv.tandrel.x"
  // does not start with. "com.tarv.tandrel." equals its prefix but is not longer, so it fails the
  // size check. An empty authid fails !name.empty(). "com.tarvish.news" lacks the "com.tarv."
  // prefix and "wamplify.news" lacks "wamp.", so both are open to publish.
  const Case cases[] = {
      {"plugin", "tandrel", "com.tarv.tandrel.print_label", true, true},
      {"plugin", "morvath", "com.tarv.morvath.value_changed_0", true, true},
      {"plugin", "tandrel", "com.tarv.morvath.value_changed_0", false, false},
      {"plugin", "tandrel", "com.tarv.tandrel.", false, false},
      {"plugin", "tand", "com.tarv.tandrel.x", false, false},
      {"plugin", "", "com.tarv..x", false, false},
      {"plugin", "tandrel", "com.tarv.config.get", false, false},
      {"plugin", "tandrel", "com.tarv.config.modified", false, false},
      {"status", "tandrel", "com.tarv.tandrel.x", false, false},
      {"anonymous", "tandrel", "com.tarv.tandrel.x", false, false},
      {"status", "s", "com.tarv.config.modified", false, false},
      {"anonymous", "", "com.tarv.status.changed", false, false},
      {"plugin", "tandrel", "com.tarv.logging.log", false, true},
      {"status", "s", "com.tarv.logging.log", false, true},
      {"anonymous", "", "com.tarv.logging.log", false, true},
      {"anonymous", "", "com.tarv.logging.log.x", false, false},
      {"anonymous", "", "com.tarvish.news", false, true},
      {"status", "s", "app.news", false, true},
      // The router's meta events are its own: nobody forges them.
      {"anonymous", "", "wamp.subscription.on_delete", false, false},
      {"anonymous", "", "wamp.subscription.on_create", false, false},
      {"status", "s", "wamp.session.on_leave", false, false},
      {"plugin", "morvath", "wamp.subscription.on_unsubscribe", false, false},
      {"anonymous", "", "wamp.", false, false},
      {"anonymous", "", "wamplify.news", false, true},
  };
  // MayPublish admits the log topic before it consults MayRegister, which is why the log-topic
  // cases differ between the two columns.
  for (const auto& c : cases) {
    Dict session{{"authrole", c.role}, {"authid", c.authid}};
    EXPECT_EQ(MayRegister(session, c.uri), c.mayRegister) << c.role << " " << c.uri;
    EXPECT_EQ(MayPublish(session, c.uri), c.mayPublish) << c.role << " " << c.uri;
  }
}

// The key source always succeeds here, so every outcome comes from the authid checks alone.
TEST(StatusAuthenticator, AcceptsOnlyTheExactTextForm) {
  const std::string key = "AbCdEfGhIjKlMnOpQrSt-_";  // 22 characters, URL-safe alphabet
  statusAuthenticator auth([&]() -> kit::Result<std::string> { return key; });
  EXPECT_EQ(auth.AuthMethod(), "status");
  struct Case {
    std::string name;
    std::optional<Value> authid;
    std::string error;  // empty: accepted
  };
  // "padded" and "empty" fail the length check before CRYPTO_memcmp. "other letter case" and
  // "standard alphabet" have the key's length but differ in bytes. Null and a number are expected
  // to yield no text from AsText, so they count as missing, while the byte string is expected to
  // give the key's text.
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
      // The welcome authid is "status-" plus a random number, so the key never appears in it.
      EXPECT_EQ(welcome->at("authid").get<std::string>().find(key), std::string::npos);
    } else {
      ASSERT_FALSE(welcome.ok()) << c.name;
      EXPECT_EQ(welcome.error().text, c.error) << c.name;
    }
  }
  // When the key source fails, Authenticate returns before it reads the hello. The caller sees the
  // generic text, not "no key".
  statusAuthenticator broken([]() -> kit::Result<std::string> { return kit::Error("no key"); });
  EXPECT_EQ(broken.Authenticate(1, {{"authid", key}}).error().text, "status key unavailable");
}

// Runs a full join through a realm, so the welcome the authenticator builds is what the client
// receives in WelcomeDetails.
TEST(StatusAuthenticator, GivesTheStatusRoleThroughTheRealm) {
  const std::string key = "0123456789abcdefghijkl";
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "tarv";
  realm.authenticators = {
      std::make_shared<statusAuthenticator>([&]() -> kit::Result<std::string> { return key; })};
  ASSERT_TRUE(router.AddRealm(std::move(realm)).ok());

  wamp::ClientOptions o;
  o.realm = "tarv";
  o.log = &wamp::NullLogger();
  o.authmethods = {"status", "anonymous"};
  o.authid = key;
  auto ok = wamp::Client::ConnectLocalAsRemote(router, o);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(wamp::TextOr((*ok)->WelcomeDetails(), "authrole"), "status");

  // "wrong" is shorter than the key and fails the length check. The realm reports
  // authentication_failed and carries the authenticator's text.
  o.authid = "wrong";
  auto refused = wamp::Client::ConnectLocalAsRemote(router, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().uri, "wamp.error.authentication_failed");
  EXPECT_EQ(refused.error().text, "invalid authid");
}

// Why the key is missing (a settings file's path, say) is for the router's log; the
// page whose login failed learns only that the key is not available.
TEST(StatusAuthenticator, KeyFailuresGoToTheLogNotToThePage) {
  const std::string why = "no status key wrapping key in /etc/brevane/private/settings.json";
  std::vector<std::string> logged;
  wamp::Router router(wamp::NullLogger());
  wamp::RealmConfig realm;
  realm.name = "tarv";
  realm.authenticators = {std::make_shared<statusAuthenticator>(
      [&]() -> kit::Result<std::string> { return kit::Error(why); },
      [&](std::string_view text) { logged.emplace_back(text); })};
  ASSERT_TRUE(router.AddRealm(std::move(realm)).ok());

  wamp::ClientOptions o;
  o.realm = "tarv";
  o.log = &wamp::NullLogger();
  o.authmethods = {"status"};
  o.authid = "0123456789abcdefghijkl";
  auto refused = wamp::Client::ConnectLocalAsRemote(router, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().uri, "wamp.error.authentication_failed");
  // The client's error must not contain the reason's file name; it gets only "status key
  // unavailable".
  EXPECT_EQ(refused.error().text.find("settings.json"), std::string::npos) << refused.error().text;
  EXPECT_FALSE(refused.error().text.empty());
  // A single failed login produces exactly one log line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(why), std::string::npos) << logged[0];
}

// The router's realm policies on an in-process realm whose logging component writes
// into a scratch folder.
class RealmLogTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so dir_ and root_ exist. The file hook writes into
  // the scratch folder before any record is made.
  RealmLogTest() { EXPECT_TRUE(logging::InitLogging(root_, std::string(dir_.path())).ok()); }

  // The Router acts only as the Authorizer; its Start is never called, so run() does not execute.
  // RoleAuthenticator grants whatever role Join asks for. When a limiter is given, the Router's
  // admitRecord and the logging component share it.
  void Start(std::shared_ptr<logging::RecordLimiter> limiter = nullptr) {
    service_ = std::make_unique<Router>("localhost:0", shared::Settings{}, false, limiter);
    wamp::RealmConfig realm;
    realm.name = "tarv";
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    // service_ owns the Router, so the realm gets a pointer whose deleter does nothing.
    realm.authorizer = std::shared_ptr<wamp::Authorizer>(service_.get(), [](wamp::Authorizer*) {});
    ASSERT_TRUE(router_.AddRealm(std::move(realm)).ok());
    auto logs =
        logging::New([&] { return wamp::testing::JoinTrusted(router_, "tarv"); }, root_, limiter);
    ASSERT_TRUE(logs.ok()) << logs.error().text;
    logs_ = std::move(*logs);
  }

  // Joins as a remote session with the given authid and role. On failure the expectation records
  // it and nullptr is returned.
  std::shared_ptr<wamp::Client> Join(std::string authid, std::string role) {
    auto session = wamp::testing::JoinAs(router_, "tarv", std::move(authid), std::move(role));
    EXPECT_TRUE(session.ok());
    return session.ok() ? *session : nullptr;
  }

  // The records in the file once the component has written all it received.
  std::vector<Value> Records() {
    // The component writes on its event thread: closing it drains what it has (and
    // writes its summaries); the file hook writes on a task of its own: Flush is where
    // its lines are in the file.
    logs_->Close();
    // Closing drains the component and writes its drop summaries; Flush then makes the file hook's
    // lines visible before the folder is read.
    root_.Flush();
    // Every line of every file in the folder is parsed as one JSON record. Console output goes to
    // a separate temporary file, so only the file hook's lines are read here.
    std::vector<Value> records;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) records.push_back(Value::parse(line));
    }
    return records;
  }

  platform::testing::TempDir dir_;
  // A temporary file takes console output away from the test's terminal and out of dir_; fclose
  // runs when the fixture is destroyed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> console_{std::tmpfile(), &std::fclose};
  // Debug level lets every record through, so no test depends on the level filter.
  logging::Root root_{{.console = console_.get(), .clock = {}, .level = logging::Level::kDebug}};
  std::unique_ptr<Router> service_;
  // Declared after service_, so router_ is destroyed first and its realm never holds a pointer to
  // a destroyed Router.
  wamp::Router router_{wamp::NullLogger()};
  std::unique_ptr<logging::LoggerComponent> logs_;
};

// A plugin session's record reaches the day's file with "plugin" set by the router,
// whatever the plugin sent; other sessions' records are written without one.
TEST_F(RealmLogTest, PluginRecordsLandInTheLogFileStamped) {
  Start();
  // Join asks RoleAuthenticator for the "plugin" role and the authid "tandrel", so admitRecord
  // treats this session as that plugin.
  auto plugin = Join("tandrel", "plugin");
  auto page = Join("", "anonymous");
  const Dict ack{{"acknowledge", true}};
  // With "acknowledge" set, Publish waits for the router's answer, so a record refused by
  // Authorize would show up as an error here.
  ASSERT_TRUE(plugin->Publish("com.tarv.logging.log", {1, "plain"}, {}, ack).ok());
  // The plugin claims to be "morvath"; admitRecord overwrites that value and keeps "n".
  ASSERT_TRUE(plugin
                  ->Publish("com.tarv.logging.log",
                            {2, "forged", Value::object({{"plugin", "morvath"}, {"n", 7}})}, {},
                            ack)
                  .ok());
  // The page's own "plugin" key is erased and "k" is kept.
  ASSERT_TRUE(page->Publish("com.tarv.logging.log",
                            {1, "from a page", Value::object({{"k", 1}, {"plugin", "tandrel"}})},
                            {}, ack)
                  .ok());

  const auto records = Records();
  // Returns the first record whose "msg" matches, or null.
  auto find = [&](std::string_view msg) -> const Value* {
    for (const auto& r : records)
      if (r.value("msg", "") == msg) return &r;
    return nullptr;
  };
  const Value* plain = find("plain");
  const Value* forged = find("forged");
  const Value* fromPage = find("from a page");
  ASSERT_TRUE(plain && forged && fromPage) << Value(records).dump();
  EXPECT_EQ(plain->value("plugin", ""), "tandrel");
  EXPECT_EQ(plain->value("level", ""), "info");
  EXPECT_EQ(forged->value("plugin", ""), "tandrel");
  EXPECT_EQ(forged->value("n", 0), 7);
  // The forged record was sent with level 2, and the file holds it at "error".
  EXPECT_EQ(forged->value("level", ""), "error");
  EXPECT_FALSE(fromPage->contains("plugin"));
  EXPECT_EQ(fromPage->value("k", 0), 1);
}

// Each remote session writes log records at a bounded rate: past its allowance its
// records are refused (an acknowledged one learns why) and summarised once per
// interval; other sessions keep their own allowance. Records are cut to the bound
// before they reach anyone.
TEST_F(RealmLogTest, EachSessionsLogRecordsAreCutAndLimitedInRate) {
  // At 0.001 records a second, one record takes about a thousand seconds to refill, so during the
  // test each session has only its burst of three. The byte limits are far above anything sent, so
  // only the record count limits. The one-hour summary interval means one summary per session,
  // written at Close.
  Start(std::make_shared<logging::RecordLimiter>(
      logging::RateLimits{.recordsPerSecond = 0.001,
                          .bytesPerSecond = 1e9,
                          .burstRecords = 3,
                          .burstBytes = 1e9,
                          .summaryInterval = std::chrono::hours(1)}));
  // A status session may subscribe to the log topic, so it sees each admitted record as it is
  // published.
  auto watcher = Join("s", "status");
  wamp::testing::Inbox seen;
  ASSERT_TRUE(watcher->Subscribe("com.tarv.logging.log", seen.Handler()).ok());

  auto flooding = Join("", "anonymous");
  auto quiet = Join("", "anonymous");
  auto plugin = Join("tandrel", "plugin");
  const Dict ack{{"acknowledge", true}};
  // This megabyte record is cut by CutRecord before its bytes are counted. It is the first of the
  // flooding session's three.
  ASSERT_TRUE(
      flooding->Publish("com.tarv.logging.log", {1, std::string(1 << 20, 'x')}, {}, ack).ok());
  for (int i = 1; i < 3; ++i)
    ASSERT_TRUE(flooding->Publish("com.tarv.logging.log", {1, "flood"}, {}, ack).ok()) << i;
  // The fourth to seventh records exceed the burst. Each acknowledged refusal carries
  // admitRecord's error, which mentions the rate.
  for (int i = 0; i < 4; ++i) {
    auto refused = flooding->Publish("com.tarv.logging.log", {1, "flood"}, {}, ack);
    ASSERT_FALSE(refused.ok()) << i;
    EXPECT_EQ(refused.error().uri, "wamp.error.not_authorized");
    EXPECT_NE(refused.error().text.find("rate"), std::string::npos) << refused.error().text;
  }
  // recordOrigin includes the session id, so this second anonymous session has its own allowance.
  ASSERT_TRUE(quiet->Publish("com.tarv.logging.log", {1, "quiet"}, {}, ack).ok());
  // The plugin's three records use exactly its burst.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(plugin->Publish("com.tarv.logging.log", {1, "printed"}, {}, ack).ok()) << i;
  // The status session saw the large record cut, as the file holds it.
  const auto events = seen.WaitFor(7);
  ASSERT_EQ(events.size(), 7u);
  // The subscriber gets the record after CutRecord, not the megabyte that was sent.
  EXPECT_LE(events[0].args.at(1).get<std::string>().size(), logging::kMaxRecordBytes);

  std::map<std::string, int> messages;
  for (const auto& record : Records()) {
    std::string msg = record.value("msg", "");
    if (msg.starts_with("xxxx")) msg = "cut";
    // Session ids differ from run to run, so they are replaced with N before counting. The summary
    // line reports the four refused records once.
    ++messages[std::regex_replace(msg, std::regex("session [0-9]+"), "session N")];
  }
  EXPECT_EQ(messages,
            (std::map<std::string, int>{{"cut", 1},
                                        {"flood", 2},
                                        {"quiet", 1},
                                        {"printed", 3},
                                        {"4 records from session N (anonymous) dropped", 1}}));
}

}  // namespace
}  // namespace router
