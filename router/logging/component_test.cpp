/*
 * Tests for the logging component. Each fixture starts an in-process WAMP router with one realm
 * and builds the router's logger (Root), which writes into a scratch folder and a console. The
 * component is then put on that realm through a factory that keeps every session it opens. Records
 * reach the component either from sessions that publish on the log topic or from component
 * loggers. CountingHook counts what Root accepts, so LinesAfter can wait for the records before it
 * reads the file. The fixed clock and UTC zone give every line the same time field, and
 * HoldingAuthorizer lets one test stall the realm while the component closes.
 */
#include "router/logging/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "router/logging/file.h"
#include "router/logging/test_support.h"
#include "wamp/router.h"
#include "wamp/testing.h"

namespace logging {
namespace {

using namespace testing;
using ::testing::HasSubstr;

constexpr std::string_view kRealm = "tarv";
// The fixed clock and the UTC zone give every line this same time field, so each expected line
// ends with it.
const std::string kTime = R"("time":"2024-03-05T14:03:07Z")";

// Counts the records the router's logger accepts, so a test can wait for them.
class CountingHook final : public Hook {
 public:
  // Runs for each record Root accepts; notify_all under the lock wakes any WaitFor so it rechecks
  // the count.
  kit::Status Fire(const Entry&) override {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
    return kit::Ok();
  }
  // Returns false if fewer than n records have arrived after 20 seconds, so a missing record fails
  // the test instead of hanging it. The predicate also covers a count reached before the wait
  // began.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// Holds the realm's lock while a remote session's publication on "test.hold" is
// being authorized, until released.
class HoldingAuthorizer final : public wamp::Authorizer {
 public:
  // Blocks the authorizing thread on a "test.hold" publication: it fires holding, then waits for
  // release. The fixture's destructor fires release, so a held publication cannot block teardown.
  // Every other message is allowed, whatever the role.
  kit::Result<bool> Authorize(const wamp::Dict&, wamp::Message& m) override {
    auto* publish = std::get_if<wamp::msg::Publish>(&m);
    if (publish && publish->topic == "test.hold") {
      holding.Fire();
      release.Wait();
    }
    return true;
  }
  kit::Signal holding, release;
};

// Sets an environment variable for its lifetime.
class EnvGuard {
 public:
  // Keeps the old value, if there is one, so the destructor can restore it, or can unset the
  // variable if it had none. Only the name pointer is stored, so the name must outlive the guard.
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The router's realm with the logging component on it; the router's logger writes
// into a scratch folder and a console that the test reads.
class ComponentTest : public ::testing::Test {
 protected:
  // The realm gets the role authenticator and the holding authorizer before any session joins. The
  // hook is added before New, so the component's own records are counted too. Failures here are
  // EXPECTs, so component_ can stay null; each test therefore starts with ASSERT_TRUE(component_).
  ComponentTest() : zone_("UTC0"), clock_(Utc(2024, 3, 5, 14, 3, 7)) {
    wamp::RealmConfig realm;
    realm.name = std::string(kRealm);
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    realm.authorizer = authorizer_;
    EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
    root_ = std::make_unique<Root>(Root::Options{
        .console = console_.get(), .clock = clock_.AsClock(), .level = Level::kDebug});
    EXPECT_TRUE(InitLogging(*root_, folder_.str()).ok());
    root_->AddHook(records_);
    auto component = New(Factory(), *root_);
    EXPECT_TRUE(component.ok()) << component.error().text;
    if (component.ok()) component_ = std::move(*component);
  }

  // Releases a held publication first, so that closing the component does not wait on the realm.
  // Then the component is destroyed (its destructor closes it), the test's sessions are closed,
  // and the router is closed last.
  ~ComponentTest() override {
    authorizer_->release.Fire();
    component_.reset();
    for (auto& session : sessions_) session->Close();
    router_.Close();
  }

  // The router's session factory: trusted in-process sessions, remembered.
  util::ClientFactory Factory() {
    // Each session the component opens is kept in opened_, so a test can reach the component's own
    // session.
    return [this]() -> kit::Result<std::shared_ptr<wamp::Client>> {
      auto client = wamp::testing::JoinTrusted(router_, std::string(kRealm));
      if (client.ok()) opened_.push_back(*client);
      return client;
    };
  }

  // "trusted" joins as a trusted session; any other role joins with `authid` and that role. The
  // session is kept for teardown, and null is returned after a failed expectation.
  std::shared_ptr<wamp::Client> Join(const std::string& role, const std::string& authid = "x") {
    auto client = role == "trusted"
                      ? wamp::testing::JoinTrusted(router_, std::string(kRealm))
                      : wamp::testing::JoinAs(router_, std::string(kRealm), authid, role);
    EXPECT_TRUE(client.ok()) << role;
    if (!client.ok()) return nullptr;
    sessions_.push_back(*client);
    return *client;
  }

  // Waits until the router's logger has accepted `n` records in all, then returns
  // the file's lines.
  std::vector<std::string> LinesAfter(std::size_t n) {
    // Flush comes before the read, so that buffered lines are in the file. The lines are in the
    // order Root wrote them.
    EXPECT_TRUE(records_->WaitFor(n)) << "only " << records_->Count() << " of " << n;
    root_->Flush();
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(folder_.path() / "log-20240305"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ZoneGuard zone_;
  TestClock clock_;
  Console console_;
  ScratchFolder folder_;
  std::shared_ptr<HoldingAuthorizer> authorizer_ = std::make_shared<HoldingAuthorizer>();
  wamp::Router router_{wamp::NullLogger()};
  std::unique_ptr<Root> root_;
  std::shared_ptr<CountingHook> records_ = std::make_shared<CountingHook>();
  std::unique_ptr<LoggerComponent> component_;
  std::vector<std::shared_ptr<wamp::Client>> opened_;
  std::vector<std::shared_ptr<wamp::Client>> sessions_;
};

TEST_F(ComponentTest, PublishedRecordsAreWrittenOrReplacedByTheReason) {
  ASSERT_TRUE(component_);
  const std::string outOfRange =
      R"({"level":"error","msg":"Log level not in valid range",)" + kTime + "}";
  // The decoder's CheckRequired text, which logHandler writes as an error in place of the record.
  const std::string badArgs = R"({"level":"error","msg":"Expected at least 2 argument(s) of type: )"
                              R"(integer, string[, object = null]",)" +
                              kTime + "}";
  struct Case {
    const char* name;
    const char* publisher;  // "trusted", or the role of a remote session
    wamp::List args;
    wamp::Dict kwargs;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"info with fields",
       "trusted",
       {1, "Reading settings", {{"source", "ConfigComponent"}}},
       {},
       R"({"level":"info","msg":"Reading settings","source":"ConfigComponent",)" + kTime + "}"},
      {"debug without fields",
       "trusted",
       {0, "probe"},
       {},
       R"({"level":"debug","msg":"probe",)" + kTime + "}"},
      {"error, empty fields, keyword arguments ignored",
       "anonymous",
       {2, "failed", wamp::Dict{}},
       {{"level", 0}, {"msg", "other"}},
       R"({"level":"error","msg":"failed",)" + kTime + "}"},
      {"null fields", "status", {1, "m", nullptr}, {}, badArgs},
      {"level with a fraction is cut",
       "trusted",
       {1.9, "cut"},
       {},
       R"({"level":"info","msg":"cut",)" + kTime + "}"},
      {"fields as sent, plugin included",
       "anonymous",
       {1, "<b>", {{"plugin", "other"}, {"msg", "inner"}, {"n", 1}}},
       {},
       R"({"fields.msg":"inner","level":"info","msg":"\u003cb\u003e","n":1,"plugin":"other",)" +
           kTime + "}"},
      {"byte string taken as text",
       "trusted",
       {1, wamp::Value::binary({'o', 'k', 0xff})},
       {},
       R"({"level":"info","msg":"ok)"
       "\xEF\xBF\xBD"
       R"(",)" +
           kTime + "}"},
      {"surplus arguments ignored",
       "trusted",
       {2, "more", wamp::Dict{}, "x", 4},
       {},
       R"({"level":"error","msg":"more",)" + kTime + "}"},
      {"level 3", "trusted", {3, "m"}, {}, outOfRange},
      {"level -1", "anonymous", {-1, "m"}, {}, outOfRange},
      {"level beyond 64-bit signed", "trusted", {std::uint64_t{1} << 63, "m"}, {}, badArgs},
      {"level as text", "trusted", {"1", "m"}, {}, badArgs},
      {"message missing", "trusted", {1}, {}, badArgs},
      {"no arguments", "status", {}, {}, badArgs},
      {"fields not an object", "trusted", {1, "m", "text"}, {}, badArgs},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto publisher = Join(c.publisher);
    ASSERT_TRUE(publisher);
    // Publishing succeeds for every role, so what each case tests is what the handler writes.
    // Records that fail to decode still give one line.
    ASSERT_TRUE(publisher->Publish(std::string(kLogTopic), c.args, c.kwargs).ok()) << c.name;
    expected.push_back(c.line);
  }
  // Each case gives exactly one line, either the record or the error that replaces it. Because the
  // handler runs on one event task, the lines arrive in publish order.
  const auto lines = LinesAfter(cases.size());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << cases[i].name;
}

TEST_F(ComponentTest, DebugRecordsStayOutOfAServicesFile) {
  ASSERT_TRUE(component_);
  // The debug record is still published and received, but Root at info level filters it. So only
  // one record is counted, and it is the info one.
  root_->SetLevel(Level::kInfo);
  auto logger = component_->CreateLogger("ConfigComponent");
  logger->Debug("not written");
  logger->Info("written");
  const auto lines = LinesAfter(1);
  EXPECT_EQ(lines, std::vector<std::string>{R"({"level":"info","msg":"written",)"
                                            R"("source":"ConfigComponent",)" +
                                            kTime + "}"});
}

TEST_F(ComponentTest, ComponentLoggersPublishWithTheirFields) {
  ASSERT_TRUE(component_);
  const auto config = component_->CreateLogger("ConfigComponent");
  const auto activation = component_->CreateLogger("PluginActivation");
  // This logger carries both source=PluginActivation and plugin=tandrel.
  const auto plugin = activation->WithFields({{"plugin", "tandrel"}});
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string line;
  };
  // Worked: Debug("keys: ", 3, 4, " of ", 5) puts a blank only between 3 and 4, the one pair where
  // neither value is text. Debugf("%d%%", 50) gives "50%".
  const std::vector<Case> cases = {
      {"plain", [&] { config->Info("Reading settings"); },
       R"({"level":"info","msg":"Reading settings","source":"ConfigComponent",)" + kTime + "}"},
      {"values", [&] { config->Debug("keys: ", 3, 4, " of ", 5); },
       R"({"level":"debug","msg":"keys: 3 4 of 5","source":"ConfigComponent",)" + kTime + "}"},
      {"error value", [&] { config->Error(kit::Error("disk full")); },
       R"({"level":"error","msg":"disk full","source":"ConfigComponent",)" + kTime + "}"},
      {"formatted", [&] { config->Errorf("open %s: %d", "config.db", 13); },
       R"({"level":"error","msg":"open config.db: 13","source":"ConfigComponent",)" + kTime + "}"},
      {"given fields win",
       [&] {
         // The given source wins over the logger's, while the logger's plugin field is kept.
         plugin->InfoFields("printed", {{"source", "stdout"}});
       },
       R"({"level":"info","msg":"printed","plugin":"tandrel","source":"stdout",)" + kTime + "}"},
      {"fields added",
       [&] {
         // The logger's fields fill in where the given fields lack them, so job, plugin and source
         // all appear.
         plugin->ErrorFields("failed", {{"job", 7}});
       },
       R"({"job":7,"level":"error","msg":"failed","plugin":"tandrel","source":"PluginActivation",)" +
           kTime + "}"},
      {"empty WithFields keeps the fields", [&] { plugin->WithFields({})->Debugf("%d%%", 50); },
       R"({"level":"debug","msg":"50%","plugin":"tandrel","source":"PluginActivation",)" + kTime +
           "}"},
      {"New keeps only the source", [&] { plugin->New("PluginDiscovery")->Info("found"); },
       R"({"level":"info","msg":"found","source":"PluginDiscovery",)" + kTime + "}"},
      {"reserved names and escapes",
       [&] {
         config->DebugFields("a&b", {{"msg", "<x>"}});
       },
       R"({"fields.msg":"\u003cx\u003e","level":"debug","msg":"a\u0026b","source":"ConfigComponent",)" +
           kTime + "}"},
  };
  for (const auto& c : cases) c.log();
  const auto lines = LinesAfter(cases.size());
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(lines[i], cases[i].line) << cases[i].name;
}

// However large a record is sent, its line keeps to the record bound and says that it
// was cut; the small fields that tell where it came from stay.
TEST_F(ComponentTest, OversizedRecordsAreWrittenCutToTheBound) {
  ASSERT_TRUE(component_);
  auto page = Join("anonymous");
  ASSERT_TRUE(page);
  // An 8 MiB message and a 1 MiB field from a remote session; logHandler cuts them when they
  // arrive.
  ASSERT_TRUE(page->Publish(std::string(kLogTopic),
                            {1, std::string(8 << 20, 'm'),
                             wamp::Dict{{"blob", std::string(1 << 20, 'b')}, {"job", 7}}})
                  .ok());
  // A 65535-byte plugin output line; wampLogger::Write cuts it before it is published. With source
  // stdout and plugin demo it is also charged to the component's default limiter.
  component_->CreateLogger("PluginActivation")
      ->WithFields({{"plugin", "demo"}})
      ->InfoFields(std::string(65535, 'o'), {{"source", "stdout"}});
  const auto lines = LinesAfter(2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // The slack beyond kMaxRecordBytes is the time field's length plus 40 bytes.
    EXPECT_LE(line.size(), kMaxRecordBytes + kTime.size() + 40) << line.substr(0, 100);
    EXPECT_THAT(line, HasSubstr("[log record cut to 16384 bytes]"));
  }
  const auto page_ = wamp::Value::parse(lines[0]);
  // The small job field survives the cut.
  EXPECT_EQ(page_.value("job", 0), 7);
  EXPECT_TRUE(page_.value("msg", "").starts_with("mmmm"));
  const auto output = wamp::Value::parse(lines[1]);
  EXPECT_EQ(output.value("plugin", ""), "demo");
  EXPECT_EQ(output.value("source", ""), "stdout");
  EXPECT_TRUE(output.value("msg", "").starts_with("oooo"));
}

// A plugin's output beyond its allowance is dropped and summarised once per interval;
// each plugin has an allowance of its own, and the router's own records have none.
TEST_F(ComponentTest, APluginsOutputIsLimitedInRateAndWhatIsDroppedSummarised) {
  // Closing the fixture's component first frees its registration of get_log_dir. Otherwise New
  // below would fail, as FailuresAreReturned shows.
  component_.reset();  // the one below takes its place
  // A burst of 3 records with a refill of 0.001 per second gives each plugin 3 records for the
  // length of the test. The byte limits are out of reach, and summaries come every 20 ms.
  auto limiter = std::make_shared<RecordLimiter>(RateLimits{.recordsPerSecond = 0.001,
                                                            .bytesPerSecond = 1e9,
                                                            .burstRecords = 3,
                                                            .burstBytes = 1e9,
                                                            .summaryInterval = 20ms});
  auto component = New(Factory(), *root_, limiter);
  ASSERT_TRUE(component.ok()) << component.error().text;
  const auto activation = (*component)->CreateLogger("PluginActivation");
  const auto demo = activation->WithFields({{"plugin", "demo"}});
  const auto other = activation->WithFields({{"plugin", "other"}});
  // Worked: demo's first 3 output lines are admitted and the other 7 are dropped. other has its
  // own allowance, so all 3 of its lines pass.
  for (int i = 0; i < 10; ++i)
    demo->InfoFields(fmt::format("out {}", i), {{"source", i % 2 ? "stderr" : "stdout"}});
  for (int i = 0; i < 3; ++i) other->InfoFields("other's", {{"source", "stdout"}});
  // The source here is PluginActivation, not stdout or stderr, so outputOrigin gives no origin and
  // none of these 5 is limited.
  for (int i = 0; i < 5; ++i) demo->Info("restarting");  // the router's own record
  // 3 + 3 + 5 written records, plus one summary for demo's 7 dropped lines.
  const auto lines = LinesAfter(3 + 3 + 5 + 1);
  std::map<std::string, int> messages;
  for (const auto& line : lines) ++messages[wamp::Value::parse(line).value("msg", "")];
  EXPECT_EQ(messages, (std::map<std::string, int>{{"out 0", 1},
                                                  {"out 1", 1},
                                                  {"out 2", 1},
                                                  {"other's", 3},
                                                  {"restarting", 5},
                                                  {"7 records from plugin demo dropped", 1}}));
  // The summary is written by the summary task at error level under kSummarySource.
  EXPECT_THAT(lines.back(), HasSubstr(R"("level":"error")"));
  EXPECT_THAT(lines.back(), HasSubstr(R"("source":"LoggingComponent")"));
}

// Sprint puts a blank only between two neighbours that are not text, and kit::Error counts as not
// text, so ("e", 1) gives "e 1". Sprintf turns errors into their text.
TEST(LogWriterText, PrintAndFormat) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {detail::Sprint(), ""},
      {detail::Sprint("a", "b"), "ab"},
      {detail::Sprint(1, 2), "1 2"},
      {detail::Sprint("a", 1, 2, "b", 3), "a1 2b3"},
      {detail::Sprint(true, 1.5, std::string("x")), "true 1.5x"},
      {detail::Sprint(kit::Error("e"), 1), "e 1"},
      {detail::Sprint(wamp::Value({{"k", 1}}), "!"), R"({"k":1}!)"},
      {detail::Sprintf("%s=%d", "n", 5), "n=5"},
      {detail::Sprintf("%s", kit::Error("boom")), "boom"},
      {detail::Sprintf("%05.1f|%x|%%", 3.14159, 255), "003.1|ff|%"},
      {detail::Sprintf("no values"), "no values"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A format that does not fit its values still gives a record.
  EXPECT_THAT(detail::Sprintf("%s %s", "one"), HasSubstr("%s %s (bad format: "));
}

// get_log_dir is registered for the role status only, so plugin and anonymous callers are refused.
// A regular file where the folder should go makes mkdir fail, and the caller gets a generic error.
TEST_F(ComponentTest, LogFolderForStatusSessionsOnly) {
  ASSERT_TRUE(component_);
  ScratchFolder appData;
  std::ofstream(appData.path() / "file") << "x";
  struct Case {
    const char* role;
    std::string localAppData;
    std::string uri;   // empty: success
    std::string text;  // the folder, or the error's text
  };
  const std::vector<Case> cases = {
      {"status", appData.str(), "", (appData.path() / "Tarv" / "Brevane").string()},
      {"status", (appData.path() / "file").string(), "com.tarv.generic_error",
       "No logging path available: mkdir " + (appData.path() / "file/Tarv/Brevane").string() +
           ": Not a directory"},
      {"plugin", appData.str(), "wamp.error.not_authorized", "Not Authorized"},
      {"anonymous", appData.str(), "wamp.error.not_authorized", "Not Authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.localAppData);
    // Per the expected texts, the folder answered follows LocalAppData. It is restored after each
    // case.
    EnvGuard env("LocalAppData", c.localAppData);
    auto caller = Join(c.role);
    ASSERT_TRUE(caller);
    auto answer = caller->Call(std::string(kGetLogDir));
    if (c.uri.empty()) {
      ASSERT_TRUE(answer.ok()) << answer.error().text;
      EXPECT_EQ(answer->args, wamp::List{c.text});
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().uri, c.uri);
      EXPECT_EQ(answer.error().text, c.text);
    }
  }
}

TEST_F(ComponentTest, AfterCloseLoggersDropRecordsWithoutATrace) {
  ASSERT_TRUE(component_);
  const auto logger = component_->CreateLogger("ConfigComponent");
  logger->Info("before");
  // The first record must be written before the console's text is taken as the baseline.
  ASSERT_EQ(LinesAfter(1).size(), 1u);
  const std::string console = console_.Text();
  component_->Close();
  // After Close the session's Done has fired, so Write returns at once. Nothing reaches Root, and
  // there is no fallback either: the count and the console stay the same.
  logger->Error("after");
  logger->WithFields({{"a", 1}})->Info("after");
  component_->CreateLogger("PluginDiscovery")->Debugf("%s", "after");
  EXPECT_EQ(records_->Count(), 1u);
  EXPECT_EQ(console_.Text(), console);
}

TEST_F(ComponentTest, FailedPublishGoesToTheRouterLogger) {
  ASSERT_TRUE(component_);
  // The component's own session is the only one the factory opened.
  ASSERT_EQ(opened_.size(), 1u);
  const auto session = opened_[0];
  const auto logger = component_->CreateLogger("ConfigComponent");
  // A remote publication holds the realm's lock while it is authorized, so closing
  // the component's session stops half-way: no longer joined, not yet ended.
  auto holder = Join("anonymous");
  // This publication blocks inside the authorizer while holding the realm's lock. Close, on
  // another thread, then gets the session disconnected but cannot end it.
  std::jthread hold([&] { (void)holder->Publish("test.hold"); });
  authorizer_->holding.Wait();
  std::jthread close([&] { component_->Close(); });
  while (session->Connected()) std::this_thread::yield();
  // The session must not be Done yet; otherwise Write would drop the record silently instead of
  // trying to publish.
  ASSERT_FALSE(session->Done().Fired());

  // Publish fails on the half-closed session, so wampLogger writes two error records through Root.
  logger->Infof("printed %d labels", 3);
  authorizer_->release.Fire();
  close.join();

  EXPECT_EQ(
      LinesAfter(2),
      (std::vector<std::string>{
          R"({"level":"error","msg":"Unable to send log to router, writing to stdout instead",)" +
              kTime + "}",
          R"({"level":"error","msg":"[info] printed 3 labels\n",)" + kTime + "}"}));
  // The console also gets the fallback record, written as key=value with the newline escaped.
  EXPECT_THAT(console_.Text(), HasSubstr("msg=\"[info] printed 3 labels\\n\""));
}

// The factory's error is returned unchanged. A second New on the same realm fails at registration
// while the first component holds get_log_dir.
TEST(LoggerComponentNew, FailuresAreReturned) {
  wamp::Router router{wamp::NullLogger()};
  wamp::RealmConfig realm;
  realm.name = std::string(kRealm);
  ASSERT_TRUE(router.AddRealm(std::move(realm)).ok());
  Console console;
  // No folder is set up; this Root writes only to the console.
  Root root(Root::Options{.console = console.get(), .clock = {}, .level = Level::kInfo});

  auto refused =
      New([]() -> kit::Result<std::shared_ptr<wamp::Client>> { return kit::Error("no session"); },
          root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "no session");

  // A second component cannot register the procedure that the first one holds.
  auto factory = [&] { return wamp::testing::JoinTrusted(router, std::string(kRealm)); };
  auto first = New(factory, root);
  ASSERT_TRUE(first.ok());
  auto second = New(factory, root);
  ASSERT_FALSE(second.ok());
  EXPECT_FALSE(second.error().text.empty());
  (*first)->Close();
  router.Close();
}

}  // namespace
}  // namespace logging
