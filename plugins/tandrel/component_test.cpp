// The plugin's five procedures through an in-process router, as a page calls them: a session
// of role "plugin" named "tandrel" serves them, a stand-in answers "com.tarv.config.get", a
// private cupsd with RAW queues prints to a TCP sink, and the log topic is watched.
#include "plugins/tandrel/component.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "platform/cups_testing.h"
#include "platform/testing.h"
#include "plugins/tandrel/whitelist.h"
#include "wamp/router.h"
#include "wamp/testing.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using platform::testing::AllBytes;
using platform::testing::CupsDaemon;
using platform::testing::TcpSink;
using wamp::Value;

// Every session in the fixture, the plugin's included, joins this one realm of the in-process
// router.
constexpr char kRealm[] = "tarv";
constexpr char kGeneric[] = "com.tarv.generic_error";
constexpr char kInvalid[] = "wamp.error.invalid_argument";
// The {} is filled with the refused port by refusal(); the text must match the component's refusal
// word for word.
constexpr char kWhitelistRefusal[] =
    "Port {} not whitelisted. Please refer to the Brevane documentation to configure the Tandrel "
    "component";

// fmt::runtime skips fmt's compile-time format check, which wants a literal format string. For
// example, refusal(80) gives "Port 80 not whitelisted. Please refer to …".
std::string refusal(std::int64_t port) {
  return fmt::format(fmt::runtime(kWhitelistRefusal), port);
}

// What the page receives: the error URI ("" for a result) and the positional arguments.
struct Outcome {
  std::string error;
  Value args;
  // The defaulted equality compares the URI and the arguments together, so one EXPECT_EQ checks
  // both the kind of failure and its text.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
// Lets gtest print an Outcome when an expectation fails.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.error << ", " << o.args.dump() << "}";
}
Outcome ok(Value args) {
  return {"", std::move(args)};
}
// Builds the error with its text as the only positional argument, which is how the component
// reports failures.
Outcome err(const std::string& uri, const std::string& text) {
  return {uri, Value::array({text})};
}

// One private cupsd for the whole test program, started on first use.
struct Cups {
  // Fields are built in this order and destroyed in reverse. The HOME folder exists before the
  // daemon starts, and the daemon is gone before the sink and the folder are.
  platform::testing::TempDir home;
  platform::testing::ScopedEnv homeEnv{"HOME", home.path()};
  TcpSink sink;
  CupsDaemon daemon;
  // Empty until the daemon has started, because its server address is known only then.
  std::optional<platform::testing::ScopedEnv> server;
};

class TandrelTest : public ::testing::Test {
 protected:
  // Started on first use; stopped, with its folder removed, when the program ends.
  static Cups& cups() {
    // Function-local statics start once per program, even if several tests race to call this.
    static Cups c;
    // EXPECT rather than ASSERT: ASSERT returns void, and this lambda returns a bool.
    static const bool started = [] {
      EXPECT_TRUE(c.daemon.Start().ok());
      c.server.emplace("CUPS_SERVER", c.daemon.Server());
      // Both RAW queues send to the same sink, so a test tells jobs apart by content or by the
      // daemon's job list.
      EXPECT_TRUE(c.daemon.AddRawQueue("Alpha", c.sink.Port()).ok());
      EXPECT_TRUE(c.daemon.AddRawQueue("Beta", c.sink.Port()).ok());
      return true;
    }();
    (void)started;
    return c;
  }

  void SetUp() override {
    wamp::RealmConfig realm;
    realm.name = kRealm;
    // RoleAuthenticator lets each test session choose its own authid and role when it joins.
    realm.authenticators = {std::make_shared<wamp::testing::RoleAuthenticator>()};
    ASSERT_TRUE(router_.AddRealm(std::move(realm)).ok());
    trusted_ = *wamp::testing::JoinTrusted(router_, kRealm);
    // The page joins with an empty authid as "anonymous", like a browser page calling the plugin.
    page_ = *wamp::testing::JoinAs(router_, kRealm, "", "anonymous");
    // Subscribed before any plugin starts, so no log record can be published unseen.
    ASSERT_TRUE(trusted_->Subscribe("com.tarv.logging.log", logs_.Handler()).ok());
  }

  void TearDown() override {
    // Stop comes first so that fetches still waiting are ended before the sessions close under
    // them.
    if (component_) component_->Stop();
    for (auto* c : {&page_, &plugin_, &trusted_}) {
      if (*c) (*c)->Close();
    }
    // The component is destroyed only after its session has closed, because the session must
    // outlive the component's registrations.
    component_.reset();
    router_.Close();
  }

  void StartPlugin(ComponentOptions options = {}) {
    auto c = wamp::testing::JoinAs(router_, kRealm, "tandrel", "plugin");
    ASSERT_TRUE(c.ok());
    // Kept in plugin_ so TearDown closes this session too.
    plugin_ = *c;
    session_ = types::NewSession(plugin_);
    component_ = std::make_unique<Component>(std::move(options));
    // The ASSERT returns from this helper only; a caller that goes on after a failed Listen finds
    // procedures missing.
    ASSERT_TRUE(component_->Listen(*session_).ok());
  }

  // The stand-in for the router's configuration procedure: answers with `reply`, and keeps
  // the arguments of each call.
  void ServeConfig(std::function<wamp::InvocationResult()> reply) {
    ASSERT_TRUE(
        trusted_
            ->Register("com.tarv.config.get",
                       [this, reply](std::stop_token, wamp::List args, wamp::Dict, wamp::Dict) {
                         // Each invocation may run on its own task, so the record of calls is
                         // guarded. Tests that poll configCalls_ take the same lock.
                         std::lock_guard lock(mu_);
                         configCalls_.push_back(Value(args));
                         // `reply` runs under the lock, so replies are also serialised.
                         return reply();
                       })
            .ok());
  }
  void ServeWhitelist(std::string whitelist) {
    // The whitelist goes back as the single positional string, the shape the component expects
    // from "com.tarv.config.get".
    ServeConfig([whitelist] { return wamp::InvocationResult{{whitelist}, {}, ""}; });
  }

  Outcome Call(const std::string& procedure, wamp::List args = {}, wamp::Dict kwargs = {}) {
    auto r = page_->Call(procedure, std::move(args), std::move(kwargs));
    // A success becomes an empty URI and the result's positional arguments. A failure becomes the
    // URI and its text.
    if (r.ok()) return ok(Value(r->args));
    return err(r.error().uri, r.error().text);
  }

  // The log records published so far, as [level, message, fields].
  std::vector<Value> Records(std::size_t atLeast) {
    std::vector<Value> out;
    // WaitFor blocks until at least `atLeast` records have arrived, or until the inbox gives up,
    // so callers check the size they got.
    for (auto& e : logs_.WaitFor(atLeast)) out.push_back(Value(e.args));
    return out;
  }

  // The router's own logging is discarded; only the plugin's log topic is watched.
  wamp::Router router_{wamp::NullLogger()};
  std::shared_ptr<wamp::Client> trusted_, page_, plugin_;
  std::unique_ptr<types::Client> session_;
  std::unique_ptr<Component> component_;
  wamp::testing::Inbox logs_;
  // Guards configCalls_, which the config handler fills from other tasks.
  std::mutex mu_;
  std::vector<Value> configCalls_;
};

constexpr char kPrint[] = "com.tarv.tandrel.print_label";

// -- Procedure table and argument errors -------------------------------------

TEST_F(TandrelTest, BadArgumentsAreRefusedBeforeAnythingIsSentOrLogged) {
  StartPlugin();
  // A whitelisted port is served on purpose: an empty configCalls_ at the end then shows the
  // arguments are checked before the whitelist is ever read.
  ServeWhitelist("9100");
  // All three printer fields are optional, so only a wrong type or a non-object makes the printer
  // invalid.
  const std::string printerSummary =
      "Expected elements: { name?: string, address?: string, port?: integer }";
  const Value label = {{"code", "x"}};
  const Value tcp = {{"address", "127.0.0.1"}, {"port", 9100}};
  struct Case {
    const char* procedure;
    wamp::List args;
    Outcome want;
  };
  // Each case hits a different check: too few arguments, a malformed label, printer or options, or
  // an embedded NUL. Argument indexes count from 0.
  const Case cases[] = {
      {kPrint,
       {label, tcp},
       err(kInvalid, "not enough arguments; expected: LabelCode, Printer, object")},
      {kPrint, {}, err(kInvalid, "not enough arguments; expected: LabelCode, Printer, object")},
      {kPrint,
       {Value::object(), tcp, Value::object()},
       err(kInvalid, "argument 0: Expected elements: { code: string }")},
      {kPrint,
       {Value{{"code", 5}}, tcp, Value::object()},
       err(kInvalid, "argument 0: Expected elements: { code: string }")},
      {kPrint, {label, "Alpha", Value::object()}, err(kInvalid, "argument 1: " + printerSummary)},
      {kPrint,
       {label, Value::array({"Alpha"}), Value::object()},
       err(kInvalid, "argument 1: " + printerSummary)},
      {kPrint,
       {label, Value{{"port", "9100"}}, Value::object()},
       err(kInvalid, "argument 1: " + printerSummary)},
      {kPrint, {label, tcp, nullptr}, err(kInvalid, "argument 2: not an object")},
      // A NUL would cut the name or title short on its way to the spooler.
      {kPrint,
       {label, Value{{"name", std::string("Alpha\0junk", 10)}}, Value::object()},
       err(kInvalid, "argument 1: the printer name holds a NUL character")},
      {kPrint,
       {label, Value{{"name", "Alpha"}}, Value{{"documentTitle", std::string("T\0junk", 6)}}},
       err(kInvalid, "argument 2: the document title holds a NUL character")},
      {kPrint,
       {label, tcp, Value{{"documentTitle", std::string("\0", 1)}}},
       err(kInvalid, "argument 2: the document title holds a NUL character")},
      {kPrint,
       {"x", "y", nullptr},
       err(kInvalid, "argument 0: Expected elements: { code: string }")},
      {"com.tarv.tandrel.set_handler_result",
       {"u", nullptr},
       err(kInvalid, "not enough arguments; expected: string, any, string")},
      {"com.tarv.tandrel.set_handler_result",
       {"u", nullptr, nullptr},
       err(kInvalid, "argument 2: not a string")},
      {"com.tarv.tandrel.get_handler_result",
       {},
       err(kInvalid, "not enough arguments; expected: string")},
      {"com.tarv.tandrel.get_handler_result", {5}, err(kInvalid, "argument 0: not a string")},
  };
  for (const auto& c : cases) {
    // The dump of the arguments tells which case failed.
    EXPECT_EQ(Call(c.procedure, c.args), c.want) << c.procedure << " " << Value(c.args).dump();
  }
  // The plugin is still serving, and nothing was logged, configured or printed.
  EXPECT_EQ(Call("com.tarv.tandrel.get_handler_result", {"nope"}),
            err(kGeneric, "Invalid URI or result already retrieved"));
  EXPECT_EQ(logs_.Count(), 0u);
  EXPECT_TRUE(configCalls_.empty());
}

TEST_F(TandrelTest, RegistrationStopsAtTheFirstRefusal) {
  // Someone else holds the third procedure: the first two stay, the last two are not tried.
  ASSERT_TRUE(trusted_
                  ->Register("com.tarv.tandrel.get_handler_result",
                             [](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                               return wamp::InvocationResult{{"other"}, {}, ""};
                             })
                  .ok());
  auto c = wamp::testing::JoinAs(router_, kRealm, "tandrel", "plugin");
  ASSERT_TRUE(c.ok());
  plugin_ = *c;
  session_ = types::NewSession(plugin_);
  component_ = std::make_unique<Component>();
  auto s = component_->Listen(*session_);
  ASSERT_FALSE(s.ok());
  // The router's refusal of the third registration is handed back unchanged.
  EXPECT_EQ(s.error().uri, "wamp.error.procedure_already_exists");
  // The first procedure was registered before the failure and stays registered.
  EXPECT_EQ(Call("com.tarv.tandrel.get_user_default_printer").error, "");
  // The fourth procedure was never tried, so the router knows no such procedure.
  EXPECT_EQ(Call("com.tarv.tandrel.set_handler_result", {"u", 1, ""}).error,
            "wamp.error.no_such_procedure");
  EXPECT_EQ(Call(kPrint, {}).error, "wamp.error.no_such_procedure");
}

// -- Printers and spooler jobs ---------------------------------------------------

TEST_F(TandrelTest, EnumeratePrintersListsTheQueuesAndIgnoresArguments) {
  // Starts the shared daemon with its Alpha and Beta queues before the plugin lists them.
  cups();
  StartPlugin();
  // Each queue appears once, in this order, with its name as both display name and printer name.
  const Outcome want = ok(Value::parse(R"([[
      {"displayName":"Alpha","printer":{"name":"Alpha"}},
      {"displayName":"Beta","printer":{"name":"Beta"}}]])"));
  EXPECT_EQ(Call("com.tarv.tandrel.enumerate_printers"), want);
  // Extra positional and keyword arguments make no difference to the answer.
  EXPECT_EQ(Call("com.tarv.tandrel.enumerate_printers", {1, "x"}, {{"k", true}}), want);
  EXPECT_EQ(logs_.Count(), 0u);
}

TEST_F(TandrelTest, EnumerateFailureIsTheSpoolersText) {
  ComponentOptions o;
  // Replacing only the enumerate hook leaves print bound to the spooler.
  o.backend.enumerate = [](Component&, const wamp::Dict&) -> kit::Result<std::vector<Printer>> {
    return kit::Error("spooler down");
  };
  StartPlugin(std::move(o));
  // The back end's error text reaches the page unchanged as a generic error.
  EXPECT_EQ(Call("com.tarv.tandrel.enumerate_printers"), err(kGeneric, "spooler down"));
}

TEST_F(TandrelTest, PrintLabelDeliversExactBytesAsARawJob) {
  Cups& c = cups();
  StartPlugin();
  // The sink is shared by every test in the program, so only bytes arriving after this count
  // belong to this test.
  const std::size_t before = c.sink.WaitFor(0, 0ms).size();

  // Text goes out as its UTF-8 bytes; a byte string (a page may send one) as its bytes.
  const std::string text = "^XA^FDGrüße 日本 ✓^FS^XZ";
  // Besides the title, the options are also published as the fields of the log record.
  const wamp::Dict options = {{"documentTitle", "Shipping «42»"}, {"copies", 1}};
  EXPECT_EQ(Call(kPrint, {Value{{"code", text}}, Value{{"name", "Alpha"}}, options}),
            ok(Value::array()));
  const std::string bytes = AllBytes();
  const Value binary = Value::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // A printer with a name prints through the spooler: address and port are not looked at. A
  // title sent as a byte string is no title.
  const std::string titleBytes = "Bytes";
  // A byte-string title is not used; the job falls back to "Tarv Document".
  const wamp::Dict bytesTitle = {{"documentTitle", Value::binary(std::vector<std::uint8_t>(
                                                       titleBytes.begin(), titleBytes.end()))}};
  EXPECT_EQ(
      Call(kPrint, {Value{{"code", binary}},
                    Value{{"name", "Beta"}, {"address", "127.0.0.1"}, {"port", 1}}, bytesTitle}),
      ok(Value::array()));

  auto got = c.sink.WaitFor(before + 2);
  ASSERT_EQ(got.size(), before + 2);
  // Compared as a multiset because the spooler may deliver the two jobs in either order.
  std::multiset<std::string> received(got.end() - 2, got.end());
  EXPECT_EQ(received, (std::multiset<std::string>{text, bytes}));

  auto jobs = c.daemon.Jobs();
  ASSERT_TRUE(jobs.ok());
  ASSERT_GE(jobs->size(), 2u);
  // The daemon's job list gives the last two jobs in submission order: Alpha, then Beta.
  EXPECT_EQ((*jobs)[jobs->size() - 2].title, "Shipping «42»");
  EXPECT_EQ((*jobs)[jobs->size() - 2].printer, "Alpha");
  EXPECT_EQ(jobs->back().title, "Tarv Document");
  EXPECT_EQ(jobs->back().printer, "Beta");

  auto records = Records(2);
  ASSERT_EQ(records.size(), 2u);
  // Each print logs one level-1 record naming the title and printer, with the call's options as
  // its fields.
  EXPECT_EQ(records[0], Value::array({1, "Printing 'Shipping «42»' to printer: Alpha", options}));
  EXPECT_EQ(records[1], Value::array({1, "Printing 'Tarv Document' to printer: Beta", bytesTitle}));
  // Printing through the spooler never reads the port whitelist.
  EXPECT_TRUE(configCalls_.empty());
}

TEST_F(TandrelTest, SpoolerRefusalsAreReportedAndLogged) {
  Cups& c = cups();
  StartPlugin();
  auto jobsBefore = c.daemon.Jobs();
  ASSERT_TRUE(jobsBefore.ok());
  // Read before the prints; afterwards an unchanged count shows no connection reached the sink.
  const std::size_t accepted = c.sink.Accepted();
  const wamp::Dict options = {{"documentTitle", "T"}};

  EXPECT_EQ(Call(kPrint, {Value{{"code", "x"}}, Value{{"name", "Nope"}}, options}),
            err(kGeneric, "printer 'Nope' does not exist"));
  // The spooler's text for an empty label is not fixed, so only the URI is checked here and the
  // text is reused below.
  const Outcome empty = Call(kPrint, {Value{{"code", ""}}, Value{{"name", "Alpha"}}, options});
  EXPECT_EQ(empty.error, kGeneric);

  // Each failing print logs two records: the level-1 "Printing …" record, then a level-2 error
  // record.
  auto records = Records(4);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], Value::array({1, "Printing 'T' to printer: Nope", options}));
  EXPECT_EQ(records[1],
            Value::array({2, "Error while printing: printer 'Nope' does not exist", options}));
  // The logged error text is the same text the page received.
  EXPECT_EQ(
      records[3],
      Value::array({2, "Error while printing: " + empty.args[0].get<std::string>(), options}));

  auto jobsAfter = c.daemon.Jobs();
  ASSERT_TRUE(jobsAfter.ok());
  // Neither refused print left a job in the daemon.
  EXPECT_EQ(jobsAfter->size(), jobsBefore->size());
  EXPECT_EQ(c.sink.Accepted(), accepted);
}

// -- TCP printing ------------------------------------------------------------------

TEST_F(TandrelTest, TcpPrintDeliversToAWhitelistedPort) {
  TcpSink sink;
  StartPlugin();
  // The whitelist mixes a range with a single port, the sink's own.
  ServeWhitelist(fmt::format("9100-9102, {}", sink.Port()));
  // The log record names the printer as host:port.
  const std::string address = fmt::format("127.0.0.1:{}", sink.Port());
  const std::string text = AllBytes().substr(1, 127) + "ÅØ€";
  // 8 << 20 is 8,388,608 bytes, to show a large label is written through in full.
  const std::string huge(8 << 20, 'Z');
  const wamp::Dict options = {{"documentTitle", "Box"}};
  const Value printer = {{"address", "127.0.0.1"}, {"port", sink.Port()}};

  EXPECT_EQ(Call(kPrint, {Value{{"code", text}}, printer, options}), ok(Value::array()));
  // Empty data: the connection is opened and closed with nothing written.
  EXPECT_EQ(Call(kPrint, {Value{{"code", ""}}, printer, options}), ok(Value::array()));
  EXPECT_EQ(Call(kPrint, {Value{{"code", huge}}, printer, options}), ok(Value::array()));
  // An empty address is the local machine.
  EXPECT_EQ(Call(kPrint, {Value{{"code", "local"}}, Value{{"port", sink.Port()}}, options}),
            ok(Value::array()));

  // Four connections arrive, one for each print, the empty one included.
  auto got = sink.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{text, "", huge, "local"}));

  auto records = Records(4);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0],
            Value::array({1, "Printing 'Box' to printer address: " + address, options}));
  // With no address the record shows nothing before the colon, e.g. ":9100" for port 9100.
  EXPECT_EQ(records[3][1], fmt::format("Printing 'Box' to printer address: :{}", sink.Port()));
  // The whitelist is read anew for every print, with its default.
  ASSERT_EQ(configCalls_.size(), 4u);
  // The call asks for the key "portWhitelist" and passes its default value.
  EXPECT_EQ(configCalls_[0], Value::array({"portWhitelist", std::string(kDefaultPortWhitelist)}));
}

TEST_F(TandrelTest, TcpRefusalsSendNothing) {
  TcpSink sink;
  StartPlugin();
  // 70000 is whitelisted here, so that case gets past the whitelist and fails later, on the port
  // range.
  ServeWhitelist(fmt::format("9100-9102, {}, 70000", sink.Port()));
  const Value label = {{"code", "SECRET"}};
  const wamp::Dict options = {{"job", 7}};
  struct Case {
    Value printer;
    std::string want;
  };
  // An empty printer has port 0, which is not whitelisted. Ports out of the list, including -1 and
  // 80, are refused by the whitelist. Bad addresses fail when the address is parsed.
  const Case cases[] = {
      {Value::object(), refusal(0)},
      {Value{{"address", "127.0.0.1"}, {"port", sink.Port() + 1}}, refusal(sink.Port() + 1)},
      {Value{{"address", "127.0.0.1"}, {"port", -1}}, refusal(-1)},
      {Value{{"address", "127.0.0.1"}, {"port", 80}}, refusal(80)},
      {Value{{"address", "127.0.0.1"}, {"port", 70000}}, "address 127.0.0.1:70000: invalid port"},
      {Value{{"address", "::1"}, {"port", sink.Port()}},
       fmt::format("address ::1:{}: too many colons in address", sink.Port())},
      {Value{{"address", "not an address"}, {"port", sink.Port()}},
       fmt::format("address not an address:{}: unexpected character in host", sink.Port())},
      {Value{{"address", "127.0.0.1/../x"}, {"port", sink.Port()}},
       fmt::format("address 127.0.0.1/../x:{}: unexpected character in host", sink.Port())},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const Outcome got = Call(kPrint, {label, c.printer, options});
    EXPECT_EQ(got, err(kGeneric, c.want)) << c.printer.dump();
    // Every refused print logs two records: the attempt, then the error.
    n += 2;
    auto records = Records(n);
    ASSERT_EQ(records.size(), n);
    // The newest record is the error, with the refusal text and the call's options.
    EXPECT_EQ(records[n - 1], Value::array({2, "Error while printing: " + c.want, options}));
  }
  // The record of an empty printer names the address text ":0" and the default title.
  EXPECT_EQ(Records(2)[0],
            Value::array({1, "Printing 'Tarv Document' to printer address: :0", options}));
  // No case opened a connection.
  EXPECT_EQ(sink.Accepted(), 0u);
}

TEST_F(TandrelTest, UnusableWhitelistRepliesFailThePrint) {
  TcpSink sink;
  StartPlugin();
  // Atomic because the config handler reads it on another task.
  std::atomic<int> mode{0};
  ServeConfig([&mode]() -> wamp::InvocationResult {
    switch (mode.load()) {
      case 0:
        // An empty positional list, a non-string value, and an error reply each fail the print
        // with their own text.
        return {{}, {}, ""};
      case 1:
        return {{9100}, {}, ""};
      default:
        // For an error reply, the page gets the reply's text under the generic URI, not the config
        // procedure's URI.
        return {{"Not Authorized"}, {}, "wamp.error.not_authorized"};
    }
  });
  const Value printer = {{"address", "127.0.0.1"}, {"port", sink.Port()}};
  const std::pair<int, std::string> cases[] = {
      {0, "Unexpected empty return from com.tarv.config.get"},
      {1, "Unexpected non-string config value"},
      {2, "Not Authorized"},
  };
  for (const auto& [m, want] : cases) {
    mode = m;
    EXPECT_EQ(Call(kPrint, {Value{{"code", "x"}}, printer, Value::object()}), err(kGeneric, want));
  }
  EXPECT_EQ(sink.Accepted(), 0u);
}

TEST_F(TandrelTest, LabelsInFlightAreBoundedTogether) {
  // A printer that takes a connection and some data and then never reads nor closes.
  platform::testing::Listener listener;
  const int stuckPort = listener.Port();
  TcpSink sink;

  ComponentOptions o;
  // 1 << 20 = 1,048,576 bytes. Two labels of 600 << 10 = 614,400 bytes make 1,228,800, past the
  // bound. One such label plus "small" stays under it.
  o.maxLabelBytesInFlight = 1 << 20;
  // These time-outs bound how long the stuck print can hold its bytes before first.get() returns.
  o.tcp.writeTimeout = 4s;
  o.tcp.closeTimeout = 4s;
  StartPlugin(std::move(o));
  ServeWhitelist(fmt::format("{}, {}", stuckPort, sink.Port()));
  const Value big = {{"code", std::string(600 << 10, 'B')}};
  const Value stuck = {{"address", "127.0.0.1"}, {"port", stuckPort}};
  const Value good = {{"address", "127.0.0.1"}, {"port", sink.Port()}};

  auto first = std::async(std::launch::async, [&] {
    return Call(kPrint, {big, stuck, Value::object()});
  });
  // A config call shows the first print got past its argument checks and is reading the whitelist.
  ASSERT_TRUE(platform::testing::Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return !configCalls_.empty();
      },
      10s));
  // Gives the first print time to connect and begin writing before the bound is tested.
  std::this_thread::sleep_for(200ms);  // the first label is on its way
  // Beside it, a second one would pass the bound; a small one does not.
  EXPECT_EQ(Call(kPrint, {big, good, Value::object()}),
            err(kGeneric,
                "Too many labels are printing at once (at most 1 MiB of label data); try again "
                "when they are done"));
  EXPECT_EQ(Call(kPrint, {Value{{"code", "small"}}, good, Value::object()}), ok(Value::array()));
  // Its outcome is not checked; only the release of its bytes matters here.
  first.get();
  // Once it has ended, its bytes are free again.
  EXPECT_EQ(Call(kPrint, {big, good, Value::object()}), ok(Value::array()));
  EXPECT_EQ(sink.WaitFor(2).size(), 2u);
}

// -- Default-printer rendezvous ------------------------------------------------------

class RendezvousTest : public TandrelTest {
 protected:
  std::string NewURL() {
    Outcome o = Call("com.tarv.tandrel.get_user_default_printer");
    EXPECT_EQ(o.error, "");
    // The request URL is the only positional argument of the answer.
    return o.args.at(0).get<std::string>();
  }
  Outcome Set(const std::string& url, Value result, const std::string& error = "") {
    return Call("com.tarv.tandrel.set_handler_result", {url, std::move(result), error});
  }
  Outcome Get(const std::string& url) { return Call("com.tarv.tandrel.get_handler_result", {url}); }
  std::future<Outcome> GetAsync(const std::string& url) {
    return std::async(std::launch::async, [this, url] { return Get(url); });
  }
};

constexpr char kUnknownSet[] = "Invalid URI or result already set";
constexpr char kUnknownGet[] = "Invalid URI or result already retrieved";

TEST_F(RendezvousTest, SetThenGet) {
  StartPlugin();
  const std::string url = NewURL();
  // The prefix below is 38 characters, so 22 characters of request id follow it.
  ASSERT_EQ(url.size(), 60u);
  ASSERT_TRUE(url.starts_with("tarv:tandrel/userDefaultPrinter?reqId="));
  const Value printer = {{"name", "Zebra"}};
  EXPECT_EQ(Set(url, printer), ok(Value::array()));
  // A second answer is refused while the first one waits to be fetched.
  EXPECT_EQ(Set(url, {{"name", "Other"}}), err(kGeneric, "Result already set"));
  EXPECT_EQ(Get(url), ok(Value::array({printer})));
  // A fetch removes the entry, so the same URL then answers like one never made.
  EXPECT_EQ(Get(url), err(kGeneric, kUnknownGet));
  EXPECT_EQ(Set(url, printer), err(kGeneric, kUnknownSet));
}

TEST_F(RendezvousTest, GetThenSet) {
  StartPlugin();
  const std::string url = NewURL();
  auto waiting = GetAsync(url);
  // With no answer filed, the fetch stays pending rather than returning at once.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(Set(url, {{"name", "Zebra"}}), ok(Value::array()));
  EXPECT_EQ(waiting.get(), ok(Value::parse(R"([{"name":"Zebra"}])")));
}

TEST_F(RendezvousTest, AnswersFiledAsErrorsOrNull) {
  StartPlugin();
  const std::string a = NewURL(), b = NewURL();
  EXPECT_NE(a, b);
  // When an error text is given, the fetch fails with that text and the filed result is not sent.
  EXPECT_EQ(Set(a, {{"name", "ignored"}}, "no default printer"), ok(Value::array()));
  // A null result is a valid answer and is fetched as [null].
  EXPECT_EQ(Set(b, nullptr), ok(Value::array()));
  EXPECT_EQ(Get(a), err(kGeneric, "no default printer"));
  EXPECT_EQ(Get(b), ok(Value::array({nullptr})));
  EXPECT_EQ(Get("tarv:tandrel/userDefaultPrinter?reqId=AAAAAAAAAAAAAAAAAAAAAA"),
            err(kGeneric, kUnknownGet));
  // A URL of any form that was never made is refused the same way.
  EXPECT_EQ(Set("anything", 1), err(kGeneric, kUnknownSet));
}

TEST_F(RendezvousTest, GetAfterTimeOut) {
  ComponentOptions o;
  o.handlerResultTimeout = 300ms;
  StartPlugin(std::move(o));
  const std::string url = NewURL();
  const auto start = std::chrono::steady_clock::now();
  // The fetch fails only after waiting the whole 300 ms.
  EXPECT_EQ(Get(url), err(kGeneric,
                          "Timeout waiting for handler result. Please make sure Tandrel component "
                          "is correctly installed and try again"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // After the time-out the request is forgotten, so a late answer is refused.
  EXPECT_EQ(Set(url, {{"name", "late"}}), err(kGeneric, kUnknownSet));
  EXPECT_EQ(Get(url), err(kGeneric, kUnknownGet));
}

TEST_F(RendezvousTest, ConcurrentFetchesShareOneAnswer) {
  StartPlugin();
  const std::string url = NewURL();
  auto first = GetAsync(url), second = GetAsync(url);
  // Both fetches must already be waiting when the answer is filed.
  std::this_thread::sleep_for(100ms);  // both are waiting (a late one would find no entry)
  EXPECT_EQ(Set(url, "P"), ok(Value::array()));
  std::multiset<std::string> texts;
  for (auto* f : {&first, &second}) {
    Outcome o = f->get();
    // Results are prefixed "value:" so they cannot be confused with error texts. Which of the two
    // fetches wins is not fixed.
    texts.insert(o.error.empty() ? "value:" + o.args.dump() : o.args.dump());
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{"value:[\"P\"]", "[\"Result already retrieved\"]"}));
}

TEST_F(RendezvousTest, FailingRandomSourceFailsTheRequest) {
  ComponentOptions o;
  o.random = [](std::span<std::uint8_t> out) -> kit::Status {
    std::fill(out.begin(), out.end(), 0);  // what a careless caller would hand out
    // The source fails, so the component must not file a request.
    return kit::Error("random source unavailable");
  };
  StartPlugin(std::move(o));
  // The page sees the source's error text after a fixed lead-in.
  EXPECT_EQ(Call("com.tarv.tandrel.get_user_default_printer"),
            err(kGeneric, "Could not make a request id: random source unavailable"));
  // No slot was filed under the predictable id.
  EXPECT_EQ(Set("tarv:tandrel/userDefaultPrinter?reqId=AAAAAAAAAAAAAAAAAAAAAA", 1),
            err(kGeneric, kUnknownSet));
}

constexpr char kTableFull[] =
    "Too many default-printer requests are pending. Please try again in a few seconds";

TEST_F(RendezvousTest, AFullTableNeverForgetsRequestsInUse) {
  ComponentOptions o;
  // Three requests fill the table; each then has a different hold on its slot.
  o.maxPendingRequests = 3;
  StartPlugin(std::move(o));
  // One answer is filed, one request has a page waiting on it, one is fresh: a new request
  // fails rather than forget any of them.
  const std::string filed = NewURL(), waited = NewURL(), fresh = NewURL();
  EXPECT_EQ(Set(filed, "F"), ok(Value::array()));
  auto waiting = GetAsync(waited);
  std::this_thread::sleep_for(100ms);
  // No request can be forgotten: one has an answer filed, one has a waiting fetch, and the fresh
  // one is younger than the default 20 s time-out.
  EXPECT_EQ(Call("com.tarv.tandrel.get_user_default_printer"), err(kGeneric, kTableFull));
  // Fetching the filed answer frees one slot.
  EXPECT_EQ(Get(filed), ok(Value::array({"F"})));
  EXPECT_EQ(Set(waited, "W"), ok(Value::array()));
  EXPECT_EQ(waiting.get(), ok(Value::array({"W"})));
  // Both fetches made room.
  const std::string again = NewURL(), more = NewURL();
  // Answering the waited request freed a second slot, so two new requests fit beside the fresh
  // one.
  for (const auto& url : {fresh, again, more}) EXPECT_EQ(Set(url, 1), ok(Value::array())) << url;
}

TEST_F(RendezvousTest, AFullTableForgetsTheOldestRequestNobodyWaitsFor) {
  ComponentOptions o;
  o.maxPendingRequests = 2;
  o.handlerResultTimeout = 2s;
  StartPlugin(std::move(o));
  // Both requests are made at about t = 0.
  const std::string waited = NewURL(), abandoned = NewURL();
  std::this_thread::sleep_for(1s);
  // A fetch that waits keeps its request past the page's wait; only the other one goes.
  auto waiting = GetAsync(waited);
  std::this_thread::sleep_for(1500ms);
  // At t ≈ 2.5 s the table is full. The abandoned request is older than 2 s and nobody waits on
  // it, so it is forgotten to make room.
  const std::string newer = NewURL();
  EXPECT_EQ(Set(abandoned, 1), err(kGeneric, kUnknownSet));
  // The table is now full again, with the waited request and the new one, and neither can be
  // forgotten.
  EXPECT_EQ(Call("com.tarv.tandrel.get_user_default_printer"), err(kGeneric, kTableFull));
  EXPECT_EQ(Set(waited, "W"), ok(Value::array()));
  EXPECT_EQ(waiting.get(), ok(Value::array({"W"})));
  EXPECT_EQ(Set(newer, 2), ok(Value::array()));
}

TEST_F(RendezvousTest, WaitingFetchesHoldNothingThatOtherCallsNeed) {
  ComponentOptions o;
  // A long time-out keeps all 600 fetches waiting for the whole test.
  o.handlerResultTimeout = 60s;
  StartPlugin(std::move(o));
  TcpSink sink;
  ServeWhitelist(std::to_string(sink.Port()));
  // More waiting fetches of one request than the client runs invocations at once.
  const std::string url = NewURL();
  std::vector<kit::Future<kit::Result<wamp::CallResult>>> fetches;
  // Sent without waiting for answers, so all 600 fetches are pending at once.
  for (int i = 0; i < 600; ++i)
    fetches.push_back(page_->CallAsync("com.tarv.tandrel.get_handler_result", {url}));
  std::this_thread::sleep_for(300ms);

  auto others = std::async(std::launch::async, [&] {
    return std::pair{
        Call(kPrint, {Value{{"code", "x"}}, Value{{"port", sink.Port()}}, Value::object()}),
        Call("com.tarv.tandrel.get_user_default_printer")};
  });
  // A print and a new request must still finish while the 600 fetches are pending.
  ASSERT_EQ(others.wait_for(10s), std::future_status::ready) << "calls wait behind the fetches";
  EXPECT_EQ(others.get().first, ok(Value::array()));

  // One answer ends every waiting fetch: one receives it, and the other 599 fail.
  EXPECT_EQ(Set(url, "P"), ok(Value::array()));
  std::map<std::string, int> outcomes;
  for (auto& f : fetches) {
    auto r = f.Get();
    ++outcomes[r.ok() ? Value(r->args).dump() : r.error().text];
  }
  // Exactly one fetch gets the value; the other 599 get "Result already retrieved".
  EXPECT_EQ(outcomes,
            (std::map<std::string, int>{{R"(["P"])", 1}, {"Result already retrieved", 599}}));
}

TEST_F(RendezvousTest, StopEndsAWaitingFetch) {
  StartPlugin();
  const std::string url = NewURL();
  auto waiting = GetAsync(url);
  // The fetch is still pending before Stop is called.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  component_->Stop();
  // Stop makes the pending fetch return. Whether it returns a result or an error is not checked
  // here.
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace tandrel
