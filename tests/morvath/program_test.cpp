// The `morvath` program as a process, against a router on the fixed endpoint that
// admits it by its launch key: start-up with its settings, a reading and a weight
// event, and its three ways out (interrupt, router gone, refused key).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "platform/testing.h"
#include "plugins/morvath/scale_sim.h"
#include "router/plugin/key_auth.h"
#include "tests/support/router_process.h"
#include "tests/websocket/support.h"
#include "wamp/router.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

using namespace std::chrono_literals;

namespace {

using morvath::testing::At;
using morvath::testing::ScaleSim;
using platform::testing::TempDir;
using platform::testing::WriteText;
using testsupport::Process;

// The key the authenticator accepts for "morvath" in every test; the refused-key test hands the
// program other keys, which then fail to match it.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODw";

// Runs a router inside the test process with realm "tarv", a key authenticator, a trusted client
// `config_` and a wss listener on port 31237 using a test PKI, and starts the program as a child
// process that connects to it.
class MorvathProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lays out the data folder that PROGRAMDATA names in StartPlugin, with the CA that signed the
    // listener's certificate as root.pem.
    std::filesystem::create_directories(dir_ / "data/Tarv/Brevane");
    std::filesystem::copy_file(pki_->caFile, dir_ / "data/Tarv/Brevane/root.pem");
    // An empty settings file, so the program's scale settings come only from the get_all procedure
    // that ServeSettings registers.
    WriteText(dir_ / "settings.json", "{}");
    std::filesystem::create_directories(dir_ / "out");

    wamp::RealmConfig realm;
    realm.name = "tarv";
    realm.authenticators = {auth_};
    ASSERT_TRUE(router_.AddRealm(std::move(realm)).ok());
    // `config_` plays the configuration side: it serves get_all, calls the program's procedures
    // and subscribes to its topics.
    auto config = wamp::testing::JoinTrusted(router_, "tarv");
    ASSERT_TRUE(config.ok());
    config_ = *config;
    wamp::ListenOptions listen;
    // The fixed endpoint the program dials, so two fixtures cannot run at once.
    listen.port = 31237;
    listen.certChainFile = pki_->certFile;
    listen.keyFile = pki_->keyFile;
    auto server = wamp::Listen(router_, listen, wamp::NullLogger());
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(*server);
  }

  // Interrupts a program still running before the router goes, so it ends by its interrupt path;
  // then the client, the listener and the router close in that order.
  void TearDown() override {
    if (plugin_ && plugin_->Running()) {
      plugin_->Signal(SIGINT);
      plugin_->Wait(10s);
    }
    config_->Close();
    if (server_) server_->Close();
    router_.Close();
  }

  // Answers get_all with `settings` as its single positional argument; every test calls it before
  // StartPlugin.
  void ServeSettings(wamp::Dict settings) {
    ASSERT_TRUE(config_
                    ->Register("com.tarv.config.get_all",
                               [settings](std::stop_token, wamp::List, wamp::Dict, wamp::Dict) {
                                 return wamp::InvocationResult{{wamp::Value(settings)}, {}, {}};
                               })
                    .ok());
  }

  // Starts the program with `key` in its environment, as the router does.
  void StartPlugin(const std::string& key) {
    // The authenticator always expects kKey, whatever `key` is, so passing any other key gets the
    // program refused.
    auth_->SetAuthKey("morvath", kKey);
    plugin_ = std::make_unique<Process>(
        std::vector<std::string>{MORVATH_PROGRAM},
        std::map<std::string, std::string>{
            {"TARV_PLUGIN_AUTH_ID", key},
            {"PROGRAMDATA", dir_ / "data"},
            {"BREVANE_SETTINGS", dir_ / "settings.json"},
        },
        dir_ / "out", std::filesystem::path(MORVATH_PROGRAM).parent_path().string());
    // Only tells that the process was launched; admission shows later through WaitUntilServing or
    // the exit status.
    ASSERT_TRUE(plugin_->Started());
  }

  // Waits until the program's procedures answer.
  bool WaitUntilServing() {
    // 500 tries 20 ms apart give about 10 s, cut short once the process has exited.
    for (int i = 0; i < 500; ++i) {
      if (config_->Call("com.tarv.morvath.is_configured").ok()) return true;
      if (!plugin_->Running()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<wstest::Pki> pki_ = wstest::MakePki({"localhost"});
  std::shared_ptr<plugin::KeyAuthenticator> auth_ = std::make_shared<plugin::KeyAuthenticator>();
  wamp::Router router_{wamp::NullLogger()};
  std::shared_ptr<wamp::Client> config_;
  std::unique_ptr<wamp::WebSocketServer> server_;
  std::unique_ptr<Process> plugin_;
};

TEST_F(MorvathProgramTest, ServesItsScaleAndLeavesOnInterrupt) {
  ScaleSim sim(scales::KnownScales().at("MyWeigh"));
  // The simulated scale answers every poll with this reply, which the program should read as a
  // gross weight of 1.25 kg.
  sim.SetReply(At(":W   1.250kgS\r"));
  ServeSettings({{"scales[0].profile", "MyWeigh"},
                 {"scales[0].port", sim.Port()},
                 {"scales[0].pollRate", "1"}});
  StartPlugin(kKey);
  ASSERT_TRUE(WaitUntilServing()) << plugin_->Out() << plugin_->Err();

  auto read = config_->Call("com.tarv.morvath.read");
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read->args.at(0).at("Unit"), "kg");
  EXPECT_EQ(read->args.at(0).at("GrossWeight"), 1.25);

  wamp::testing::Inbox inbox;
  ASSERT_TRUE(config_->Subscribe("com.tarv.morvath.value_changed_0", inbox.Handler()).ok());
  // The subscription starts polling scale 0, and its first reading is published at once.
  ASSERT_EQ(inbox.WaitFor(1).size(), 1u) << plugin_->Out();

  plugin_->Signal(SIGINT);
  EXPECT_EQ(plugin_->Wait(10s), 0);
  const std::string out = plugin_->Out();
  for (const char* line :
       {"1 scale(s) loaded from config\n", "Morvath component is ready to receive requests\n",
        "Subscriber added for com.tarv.morvath.value_changed_0\n",
        "Start polling scale weight for com.tarv.morvath.value_changed_0\n",
        "Got interrupt, exiting\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The logged event shows the raw reply with its carriage return escaped, as in the reply set on
  // the simulator.
  EXPECT_NE(out.find("Notifying callers of weight change: {1.25 <nil> <nil> <nil> <nil> \"kg\" "
                     "\":W   1.250kgS\\r\"}"),
            std::string::npos)
      << out;
}

TEST_F(MorvathProgramTest, LeavesWhenTheRouterGoes) {
  ServeSettings({});
  StartPlugin(kKey);
  ASSERT_TRUE(WaitUntilServing()) << plugin_->Out() << plugin_->Err();
  // Closing the listener drops the program's connection; it must then exit with status 0.
  server_->Close();
  EXPECT_EQ(plugin_->Wait(10s), 0);
  EXPECT_NE(plugin_->Out().find("Router gone, exiting\n"), std::string::npos) << plugin_->Out();
}

TEST_F(MorvathProgramTest, ARefusedKeyEndsTheProgramWithAnError) {
  // An empty key, and one that matches kKey except in its last characters.
  for (const char* key : {"", "AAECAwQFBgcICQoLDA0OXX"}) {
    SCOPED_TRACE(key);
    ServeSettings({});
    StartPlugin(key);
    auto status = plugin_->Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(plugin_->Err(), "");
    // Each round rejoins with a fresh trusted client, so the next round's ServeSettings registers
    // on a new session.
    config_->Close();
    auto config = wamp::testing::JoinTrusted(router_, "tarv");
    ASSERT_TRUE(config.ok());
    config_ = *config;
  }
}

TEST_F(MorvathProgramTest, ABadSettingEndsTheStartWithItsError) {
  ServeSettings({{"scales[0].profile", "MyWeigh"},
                 {"scales[0].port", "/dev/null"},
                 {"scales[0].pollRate", "0"}});
  StartPlugin(kKey);
  auto status = plugin_->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(plugin_->Err(), "scales[0].pollRate must be 1 or more, not 0\n");
}

}  // namespace
