// The tandrel program against a secure WebSocket endpoint that the test runs on the router's
// port, with a test authority's root as the installation's "root.pem": start-up, logins,
// the two ways out, and what a page waiting on it sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/testing.h"
#include "tests/support/router_process.h"
#include "tests/websocket/support.h"
#include "wamp/router.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The router's authenticator accepts this key for the authid "tandrel"; start hands it to the
// program through TARV_PLUGIN_AUTH_ID.
constexpr char kKey[] = "k3y-for-this-test-only";

class TandrelProgramTest : public ::testing::Test {
 protected:
  // The test authority's root is copied under the PROGRAMDATA folder given to the program, and the
  // secure endpoint listens on the router's port. page_ joins the realm in-process and plays a
  // page.
  void SetUp() override {
    wamp::RealmConfig realm;
    realm.name = "tarv";
    realm.authenticators = {
        std::make_shared<wamp::testing::PluginKeyAuthenticator>(kKey, "tandrel")};
    ASSERT_TRUE(router_.AddRealm(std::move(realm)).ok());
    pki_ = wstest::MakePki();
    std::filesystem::create_directories(dir_ / "data/Tarv/Brevane");
    std::filesystem::copy_file(pki_->caFile, dir_ / "data/Tarv/Brevane/root.pem");
    wamp::ListenOptions o;
    o.port = 31237;
    o.certChainFile = pki_->certFile;
    o.keyFile = pki_->keyFile;
    auto s = wamp::Listen(router_, std::move(o), wamp::NullLogger());
    ASSERT_TRUE(s.ok()) << s.error().text;
    endpoint_ = std::move(*s);
    page_ = *wamp::testing::JoinTrusted(router_, "tarv");
  }

  // Closes the page session before the endpoint and the router it uses.
  void TearDown() override {
    if (page_) page_->Close();
    if (endpoint_) endpoint_->Close();
    router_.Close();
  }

  // Without a key the variable is not set at all. The settings path names a file that does not
  // exist.
  std::unique_ptr<testsupport::Process> start(std::optional<std::string> key) {
    std::map<std::string, std::string> env = {
        {"PROGRAMDATA", dir_ / "data"},
        {"BREVANE_SETTINGS", dir_ / "no-settings.json"},  // absent: the defaults
    };
    if (key) env["TARV_PLUGIN_AUTH_ID"] = *key;
    return std::make_unique<testsupport::Process>(std::vector<std::string>{TANDREL_BIN}, env,
                                                  dir_.path());
  }

  // Polls for up to 10 seconds (200 times 50 ms) for the text as a whole line, newline included.
  static bool waitForLine(testsupport::Process& p, const std::string& line) {
    for (int i = 0; i < 200; ++i) {
      if (p.Out().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  platform::testing::TempDir dir_;
  wamp::Router router_{wamp::NullLogger()};
  std::unique_ptr<wstest::Pki> pki_;
  std::unique_ptr<wamp::WebSocketServer> endpoint_;
  std::shared_ptr<wamp::Client> page_;
};

TEST_F(TandrelProgramTest, RunsUntilInterrupted) {
  auto plugin = start(kKey);
  ASSERT_TRUE(waitForLine(*plugin, "Running")) << plugin->Out() << plugin->Err();
  // An unknown URL is refused at once rather than parked.
  auto r = page_->Call("com.tarv.tandrel.get_handler_result", {"nope"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Invalid URI or result already retrieved");

  // A page waiting for a default-printer answer does not hold the exit back.
  auto url = page_->Call("com.tarv.tandrel.get_user_default_printer");
  ASSERT_TRUE(url.ok());
  auto waiting = page_->CallAsync("com.tarv.tandrel.get_handler_result", {url->args[0]});
  // Gives the fetch time to be parked before the interrupt.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  plugin->Signal(SIGINT);
  EXPECT_EQ(plugin->Wait(10s), 0);
  // The exit must not wait out the parked fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(plugin->Out(), "Running\nGot interrupt, exiting\n");
  auto answer = waiting.Get();
  EXPECT_FALSE(answer.ok());
  // The waiting call fails, but not as if another fetch had taken the answer.
  EXPECT_NE(answer.ok() ? "" : answer.error().text, "Result already retrieved");
}

TEST_F(TandrelProgramTest, ExitsWhenTheRouterGoes) {
  auto plugin = start(kKey);
  ASSERT_TRUE(waitForLine(*plugin, "Running")) << plugin->Out() << plugin->Err();
  // Closing the endpoint ends the program's session, and that way out still exits with 0.
  endpoint_->Close();
  EXPECT_EQ(plugin->Wait(10s), 0);
  EXPECT_THAT(plugin->Out(), HasSubstr("Router gone, exiting\n"));
}

TEST_F(TandrelProgramTest, RefusedLoginsEndTheProgram) {
  // No key and a wrong key are both refused: a non-zero exit, a message naming the authid, and
  // never "Running".
  for (const auto& key : {std::optional<std::string>{}, std::optional<std::string>{"wrong"}}) {
    auto plugin = start(key);
    const auto status = plugin->Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_THAT(plugin->Err(), HasSubstr("authid"));
    EXPECT_EQ(plugin->Out().find("Running"), std::string::npos);
  }
  // Nothing listening: no retry, a non-zero exit.
  endpoint_->Close();
  // With nothing listening the dial fails once and the program exits non-zero with an error.
  auto plugin = start(kKey);
  const auto status = plugin->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(plugin->Err().empty());
}

}  // namespace
