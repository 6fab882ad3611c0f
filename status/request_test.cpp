// URL mode over an in-process router: the URL's parsing, the action table, the default-printer
// answer as the label plugin receives it, and the exit statuses with their log line.
#include "status/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "wamp/testing.h"

namespace notifier {
namespace {

using ::testing::HasSubstr;

// A URL for the default-printer action with a query of one request id, used as it stands.
constexpr char kUrl[] = "tarv:tandrel/userDefaultPrinter?reqId=AAECAwQFBgcICQoLDA0ODw";

TEST(IsHandlerURL, OnlyTheExactScheme) {
  EXPECT_TRUE(IsHandlerURL("tarv:"));
  EXPECT_TRUE(IsHandlerURL(kUrl));
  // Matching is exact from the first character, so case, a leading space or a scheme later in the
  // text all fail.
  for (const char* text : {"", "tarv", "TARV:x?", "Tarv:x?", " tarv:x?", "https://tarv:x"}) {
    EXPECT_FALSE(IsHandlerURL(text)) << text;
  }
}

// A router with realm "tarv" and a stand-in for the label plugin's "set_handler_result" that
// records what it receives and answers with `refusal` when that is set.
class UrlModeTest : public ::testing::Test {
 protected:
  // The router answers in-process. connect_ counts each dial in dials_ and keeps the last client
  // it joined, so tests can check both that a dial happened and that the session was closed
  // afterwards.
  UrlModeTest() : router_(wamp::NullLogger()) {
    wamp::RealmConfig realm;
    realm.name = "tarv";
    EXPECT_TRUE(router_.AddRealm(std::move(realm)).ok());
    connect_ = [this]() -> kit::Result<std::shared_ptr<wamp::Client>> {
      ++dials_;
      auto client = wamp::testing::JoinAs(router_, "tarv", "", "anonymous");
      if (client) last_ = *client;
      return client;
    };
  }
  ~UrlModeTest() override {
    if (plugin_) plugin_->Close();
    router_.Close();
  }

  void registerPlugin() {
    // The plugin joins separately from the anonymous dialer and stays joined until the fixture is
    // destroyed.
    auto plugin = wamp::testing::JoinTrusted(router_, "tarv");
    ASSERT_TRUE(plugin);
    plugin_ = *plugin;
    ASSERT_TRUE(plugin_->Register("com.tarv.tandrel.set_handler_result",
                                  [this](std::stop_token, wamp::List args, wamp::Dict kwargs,
                                         wamp::Dict) -> wamp::InvocationResult {
                                    // mu_ guards what the procedure records against the test body,
                                    // which reads received_ under the same lock.
                                    std::lock_guard lock(mu_);
                                    received_.push_back(wamp::Value(args));
                                    kwargsSeen_ = !kwargs.empty();
                                    if (!refusal_.empty()) {
                                      // A refusal answers with the error URI
                                      // "com.tarv.generic_error" and the refusal text as its only
                                      // argument; that text is what reaches the log line.
                                      return {{refusal_}, {}, "com.tarv.generic_error"};
                                    }
                                    return {};
                                  }));
  }

  actions::Table table(kit::Result<std::string> printer) {
    // The printer lookup hands back the same `printer`, a name or an error, on every call.
    return actions::KnownActions([printer] { return printer; });
  }

  wamp::Router router_;
  std::shared_ptr<wamp::Client> plugin_;
  std::shared_ptr<wamp::Client> last_;
  Connector connect_;
  std::atomic<int> dials_{0};
  // mu_ guards received_ and kwargsSeen_ between the registered procedure and the test.
  std::mutex mu_;
  std::vector<wamp::Value> received_;
  bool kwargsSeen_ = false;
  std::string refusal_;
};

TEST_F(UrlModeTest, DefaultPrinterIsFiledUnderTheWholeUrl) {
  registerPlugin();
  // The URL goes back byte for byte, query and all.
  const std::string url = std::string(kUrl) + "&x=%41?b#c";
  ASSERT_TRUE(ProcessURL(url, table(std::string("Label Queue")), connect_).ok());
  std::lock_guard lock(mu_);
  ASSERT_EQ(received_.size(), 1u);
  // The plugin gets three positional arguments: the URL, an object with the printer's name, and an
  // empty error text.
  EXPECT_EQ(received_[0], (wamp::Value{url, {{"name", "Label Queue"}}, ""}));
  EXPECT_FALSE(kwargsSeen_);
  EXPECT_FALSE(last_->Connected());  // closed after the action
}

TEST_F(UrlModeTest, NoDefaultPrinterIsAnAnswerNotAFailure) {
  registerPlugin();
  // A printer lookup error still exits with 0. The plugin gets null in place of the printer and
  // the error's text as the third argument.
  EXPECT_EQ(HandleRequest({kUrl}, table(kit::Error("No default destination.")), connect_), 0);
  std::lock_guard lock(mu_);
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], (wamp::Value{kUrl, nullptr, "No default destination."}));
}

TEST_F(UrlModeTest, FailuresEndWithTheLogLineAndStatusOne) {
  struct Case {
    std::string url;
    bool plugin;
    std::string refusal;
    std::string error;
    // Whether the connector should be called at all; parsing and table failures end before any
    // dial.
    bool dials;
  };
  const Case cases[] = {
      {"tarv:", false, "", "uri is not in expected format", false},
      {"tarv:tandrel/userDefaultPrinter", false, "", "uri is not in expected format", false},
      {"tarv:?reqId=1", false, "", "action unknown or unsupported on this platform: ", false},
      {"tarv:Tandrel/userDefaultPrinter?x", false, "",
       "action unknown or unsupported on this platform: Tandrel/userDefaultPrinter", false},
      {"tarv:tandrel/userDefaultPrinter/?x", false, "",
       "action unknown or unsupported on this platform: tandrel/userDefaultPrinter/", false},
      // The label plugin is not there, or refuses an unknown request id.
      {kUrl, false, "", "no such procedure 'com.tarv.tandrel.set_handler_result'", true},
      {kUrl, true, "Invalid URI or result already set", "Invalid URI or result already set", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The plugin is registered once and then stays. Cases without a plugin must therefore come
    // before the first case that needs one.
    if (c.plugin && !plugin_) registerPlugin();
    refusal_ = c.refusal;
    // Dial counts and the refusal are reset per case, so each expectation sees only its own run.
    dials_ = 0;
    ::testing::internal::CaptureStderr();
    // The second argument looks like a URL but is never read; only the first one decides.
    EXPECT_EQ(HandleRequest({c.url, "tarv:second?"}, table(std::string("Q")), connect_), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // stderr must hold exactly one line, beginning with a date and time stamp.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n)")))
        << err;
    EXPECT_THAT(err, HasSubstr("unable to process request for '" + c.url + "': " + c.error + "\n"));
    EXPECT_EQ(dials_ > 0, c.dials);
  }
}

TEST_F(UrlModeTest, RouterUnreachableIsTheDialersError) {
  // A connector that fails without reaching the router; its error text appears unchanged after the
  // URL in the log line.
  const Connector unreachable = [] {
    return kit::Result<std::shared_ptr<wamp::Client>>(kit::Error("connect: Connection refused"));
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(HandleRequest({kUrl}, table(std::string("Q")), unreachable), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("unable to process request for '" + std::string(kUrl) +
                        "': connect: Connection refused\n"));
}

// No argument, an upper-case scheme, and a non-URL first argument all mean tray mode, and none of
// them dials.
TEST_F(UrlModeTest, TrayModeForEverythingElse) {
  const auto t = table(std::string("Q"));
  EXPECT_EQ(HandleRequest({}, t, connect_), std::nullopt);
  EXPECT_EQ(HandleRequest({"TARV:x?y"}, t, connect_), std::nullopt);
  EXPECT_EQ(HandleRequest({"--flag", kUrl}, t, connect_), std::nullopt);  // second: ignored
  EXPECT_EQ(dials_, 0);
}

}  // namespace
}  // namespace notifier
