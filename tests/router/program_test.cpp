// The router program as a process, with its data, log, CA and unit folders in a
// temporary folder and a fake systemctl: commands, first start, sessions over the
// real endpoint (our dialer and Autobahn|JS), fatal start-ups, stop on interrupt.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "platform/firefox.h"
#include "platform/testing.h"
#include "shared/statuskey.h"
#include "tests/support/router_process.h"
#include "wamp/testing.h"
#include "wamp/websocket.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::Exists;
using platform::testing::FakeCommand;
using platform::testing::ReadText;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;
using platform::testing::WriteText;
using testsupport::PortOpen;
using testsupport::Process;
using testsupport::RouterProcess;

constexpr char kWrappingKey[] = "ABEiM0RVZneImaq7zN3u/w";  // 16 bytes, unpadded Base64

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    for (const char* d : {"data", "logs", "ca", "units", "run1", "run2"})
      std::filesystem::create_directories(dir_ / d);
    WriteText(dir_ / "settings.json", settingsJson(kWrappingKey));
  }

  std::string settingsJson(std::string_view wrappingKey) const {
    return fmt::format(R"({{"statusWrappingKey": "{}",
      "rootStore": {{"folder": "{}", "updateCommand": ["{}"]}},
      "firefoxDirs": [], "firefoxPolicyFile": "{}",
      "service": {{"unitFolder": "{}", "systemctl": "{}"}}}})",
                       wrappingKey, dir_ / "ca", updateCommand_.path(), dir_ / "policies.json",
                       dir_ / "units", systemctl_.path());
  }

  std::map<std::string, std::string> env() const {
    return {{"PROGRAMDATA", dir_ / "data"},
            {"LocalAppData", dir_ / "logs"},
            {"BREVANE_SETTINGS", dir_ / "settings.json"}};
  }
  std::unique_ptr<Process> run(std::vector<std::string> args, const std::string& outDir) {
    args.insert(args.begin(), BREVANE_BIN);
    return std::make_unique<Process>(std::move(args), env(), outDir);
  }
  std::string dataDir() const { return dir_ / "data/Tarv/Brevane"; }

  // Starts the service in the foreground and waits until it listens.
  std::unique_ptr<Process> startRouter() {
    auto p = run({}, dir_ / "run1");
    for (int i = 0; i < 1000 && p->Running() && !PortOpen(31237); ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(p->Running()) << p->Err();
    return p;
  }

  kit::Result<std::shared_ptr<wamp::Client>> dial(std::vector<std::string> methods = {},
                                                  std::string authid = {}) {
    wamp::DialOptions o;
    o.url = "wss://localhost:31237";
    o.rootCertFile = dataDir() + "/root.pem";
    o.client.realm = "tarv";
    o.client.log = &wamp::NullLogger();
    o.client.authmethods = std::move(methods);
    o.client.authid = std::move(authid);
    return wamp::Dial(std::move(o));
  }

  // The router running, with a status session and an anonymous page on it.
  struct Sessions {
    std::unique_ptr<Process> router;
    std::shared_ptr<wamp::Client> status, page;
  };
  Sessions startWithSessions() {
    Sessions s;
    s.router = startRouter();
    ScopedEnv data("PROGRAMDATA", dir_ / "data");
    ScopedEnv settings("BREVANE_SETTINGS", dir_ / "settings.json");
    auto key = shared::StatusAuthKey();
    EXPECT_TRUE(key.ok()) << key.error().text;
    if (!key.ok()) return s;
    auto status = dial({"status"}, shared::StatusKeyText(*key));
    EXPECT_TRUE(status.ok()) << status.error().text;
    auto page = dial();
    EXPECT_TRUE(page.ok()) << page.error().text;
    if (status.ok()) s.status = *status;
    if (page.ok()) s.page = *page;
    return s;
  }

  TempDir dir_;
  FakeCommand updateCommand_{dir_.path(), "update-ca-certificates"};
  FakeCommand systemctl_{dir_.path(), "systemctl"};
};

TEST_F(ProgramTest, VersionAndUnknownCommand) {
  auto version = run({"version"}, dir_ / "run1");
  ASSERT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->Out(), "v1.1.0");
  EXPECT_FALSE(Exists(dataDir()));  // nothing started

  // The commands, whatever the settings file holds.
  WriteText(dir_ / "settings.json", "not json");
  for (const char* help : {"--help", "-h"}) {
    auto usage = run({help}, dir_ / "run1");
    ASSERT_EQ(usage->Wait(), 0) << usage->Err();
    for (const char* command : {"install", "uninstall", "start", "stop", "restart", "version"})
      EXPECT_NE(usage->Out().find(fmt::format("\n  {} ", command)), std::string::npos)
          << usage->Out();
    EXPECT_NE(usage->Out().find("settings file: " + dir_ / "settings.json"), std::string::npos)
        << usage->Out();
  }
  WriteText(dir_ / "settings.json", settingsJson(kWrappingKey));

  auto unknown = run({"bogus", "more"}, dir_ / "run2");
  ASSERT_EQ(unknown->Wait(), 1);
  EXPECT_TRUE(std::regex_match(
      unknown->Err(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d unknown command 'bogus'\n)")))
      << unknown->Err();
}

// Verifies client.pem against root.pem for the host "localhost", as a browser would.
void expectValidChain(const std::string& dir) {
  auto load = [](const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return cert;
  };
  X509* root = load(dir + "/root.pem");
  X509* leaf = load(dir + "/client.pem");
  ASSERT_TRUE(root && leaf);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // 7,300 days of validity.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf)), 1);
  EXPECT_EQ(days, 7300);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(root);
  X509_free(leaf);
}

TEST_F(ProgramTest, FirstStartMakesCertificatesServesSessionsAndStopsOnInterrupt) {
  auto router = startRouter();
  ASSERT_TRUE(router->Running());
  for (const char* f : {"root.pem", "client.pem", "client-key.pem", "status"})
    EXPECT_TRUE(Exists(dataDir() + "/" + f)) << f;
  expectValidChain(dataDir());
  EXPECT_TRUE(Exists(dir_ / "logs/Tarv/Brevane"));

  // Anonymous over wss with root.pem as the CA.
  auto anonymous = dial();
  ASSERT_TRUE(anonymous.ok()) << anonymous.error().text;
  EXPECT_EQ(wamp::TextOr((*anonymous)->WelcomeDetails(), "authrole"), "anonymous");

  // A status login with the key's text form, read as the notifier would.
  ScopedEnv data("PROGRAMDATA", dir_ / "data");
  ScopedEnv settings("BREVANE_SETTINGS", dir_ / "settings.json");
  auto key = shared::StatusAuthKey();
  ASSERT_TRUE(key.ok()) << key.error().text;
  const std::string text = shared::StatusKeyText(*key);
  auto status = dial({"status"}, text);
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(wamp::TextOr((*status)->WelcomeDetails(), "authrole"), "status");
  EXPECT_EQ(wamp::TextOr((*status)->WelcomeDetails(), "authid").find(text), std::string::npos);

  struct Refused {
    std::string authid, error;
  };
  for (const Refused& r : {Refused{text + "==", "invalid authid"}, Refused{"", "missing authid"},
                           Refused{std::string(text.rbegin(), text.rend()), "invalid authid"}}) {
    auto refused = dial({"status"}, r.authid);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().uri, "wamp.error.authentication_failed");
    EXPECT_EQ(refused.error().text, r.error);
  }
  // Plugin logins reach the key authenticator: an unknown key is refused by it.
  auto plugin = dial({"tarv-authid"}, text);
  ASSERT_FALSE(plugin.ok());
  EXPECT_EQ(plugin.error().text, "invalid authid");
  (*anonymous)->Close();
  (*status)->Close();

  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(), 0) << router->Err();
  // Secrets never reach the log.
  const std::string log = ReadText(dir_ / "run1/stderr") + ReadText(dir_ / "run1/stdout");
  EXPECT_EQ(log.find(text), std::string::npos);
  EXPECT_NE(log.find("Starting router service, version v1.1.0"), std::string::npos) << log;
}

TEST(RouterProcessTest, ConfigurationSurvivesARestart) {
  RouterProcess router;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(router.Start()) << router.process().Err();
    auto status = router.DialStatus();
    ASSERT_TRUE(status.ok()) << status.error().text;
    if (round == 0) {
      ASSERT_TRUE(
          (*status)->Call("com.tarv.config.set", {"plugins.tandrel.portWhitelist", "9100"}).ok());
    } else {
      auto got = (*status)->Call("com.tarv.config.get", {"plugins.tandrel.portWhitelist", ""});
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(got->args.at(0), "9100");
    }
    // Anonymous pages may not touch the store.
    auto page = router.Dial();
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)->Call("com.tarv.config.get", {"x", ""}).error().uri,
              "wamp.error.not_authorized");
    (*page)->Close();
    (*status)->Close();
    ASSERT_EQ(router.Stop(), 0) << router.process().Err();
  }
  EXPECT_TRUE(Exists(router.DataDir() + "/config.db"));
  EXPECT_NE(router.LogText().find("Starting router service"), std::string::npos)
      << router.LogText();
}

// Pages and other local processes may publish on their own topics, but not forge the
// system's events (configuration changes, plugin topics) to other sessions.
TEST_F(ProgramTest, OnlyTheRouterAndPluginsPublishSystemTopics) {
  auto [router, status, page] = startWithSessions();
  ASSERT_TRUE(status && page);

  const wamp::Dict ack{{"acknowledge", true}};
  auto refused = [&](wamp::Client& c, const char* topic) {
    auto st = c.Publish(topic, {wamp::List{"forged"}}, {}, ack);
    return !st.ok() && st.error().uri == "wamp.error.not_authorized";
  };
  for (const char* topic :
       {"com.tarv.config.modified", "com.tarv.morvath.value_changed_0", "com.tarv.status.changed",
        "wamp.subscription.on_delete", "wamp.subscription.on_create", "wamp.session.on_leave"}) {
    EXPECT_TRUE(refused(*page, topic)) << topic;
    EXPECT_TRUE(refused(*status, topic)) << topic;
  }
  EXPECT_TRUE(page->Publish("com.tarv.logging.log", {1, "from a page"}, {}, ack).ok());
  EXPECT_TRUE(page->Publish("app.example.news", {1}, {}, ack).ok());
  EXPECT_TRUE(page->Publish("com.tarvish.x", {1}, {}, ack).ok());
  page->Close();
  status->Close();
  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(), 0) << router->Err();
}

// The log topic carries every page's records: only status sessions read it. What a
// page writes there reaches them cut to the record bound and without a forged
// "plugin" field.
TEST_F(ProgramTest, OnlyStatusSessionsReadTheLogAndPagesCannotPoseAsPlugins) {
  auto [router, status, page] = startWithSessions();
  ASSERT_TRUE(status && page);

  auto snooping = page->Subscribe("com.tarv.logging.log", [](auto&&...) {});
  ASSERT_FALSE(snooping.ok());
  EXPECT_EQ(snooping.error().uri, "wamp.error.not_authorized");
  wamp::testing::Inbox records;
  ASSERT_TRUE(status->Subscribe("com.tarv.logging.log", records.Handler()).ok());

  const wamp::Dict ack{{"acknowledge", true}};
  const std::string huge(1 << 20, 'x');
  ASSERT_TRUE(page->Publish("com.tarv.logging.log",
                            {1, huge, wamp::Value::object({{"plugin", "tandrel"}, {"job", 7}})}, {},
                            ack)
                  .ok());
  const auto got = records.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const wamp::List& args = got[0].args;
  ASSERT_EQ(args.size(), 3u);
  const std::string message = args[1].get<std::string>();
  EXPECT_LE(message.size(), 16u * 1024);
  EXPECT_TRUE(message.starts_with("xxxx"));
  EXPECT_NE(message.find("cut"), std::string::npos);
  EXPECT_EQ(args[2], wamp::Value::object({{"job", 7}}));

  page->Close();
  status->Close();
  router->Signal(SIGINT);
  EXPECT_EQ(router->Wait(), 0) << router->Err();
  // The day's file holds the page's record as the status page saw it.
  std::string file;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs/Tarv/Brevane"))
    if (e.path().filename().string().starts_with("log-")) file += ReadText(e.path());
  const auto at = file.find("\"job\":7");
  ASSERT_NE(at, std::string::npos) << file.size();
  const std::string line =
      file.substr(file.rfind('\n', at) + 1, file.find('\n', at) - file.rfind('\n', at));
  EXPECT_EQ(line.find("plugin"), std::string::npos) << line.substr(0, 200);
  EXPECT_LT(line.size(), 17000u);
}

TEST_F(ProgramTest, AutobahnJoinsAnonymously) {
  auto router = startRouter();
  ASSERT_TRUE(router->Running());
  std::vector<std::string> argv = {"/usr/bin/node", ANONYMOUS_JS};
  std::map<std::string, std::string> env = {{"WSS_URL", "wss://localhost:31237"},
                                            {"NODE_EXTRA_CA_CERTS", dataDir() + "/root.pem"},
                                            {"NODE_PATH", NODE_MODULES}};
  Process node(argv, env, dir_ / "run2");
  ASSERT_EQ(node.Wait(60s), 0) << node.Out() << node.Err();
  EXPECT_NE(node.Out().find("ROLE anonymous"), std::string::npos) << node.Out();
  router->Signal(SIGTERM);
  EXPECT_EQ(router->Wait(), 0);
}

// The router discovers the plugins in the "plugins" folder of its working folder.
TEST(RouterProcessTest, DiscoversThePluginsOfItsWorkingFolder) {
  RouterProcess router;
  std::filesystem::create_directories(router.WorkDir() + "/plugins/demo");
  WriteText(router.WorkDir() + "/plugins/demo/plugin.json", R"({"cmd": "demo", "args": ["-v"]})");
  ASSERT_TRUE(router.Start()) << router.process().Err();
  const std::regex found("Found update for plugin.*plugin=demo");
  for (int i = 0; i < 500 && !std::regex_search(router.process().Err(), found); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::regex_search(router.process().Err(), found)) << router.process().Err();
  EXPECT_EQ(router.Stop(), 0) << router.process().Err();
}

TEST_F(ProgramTest, FatalStartUps) {
  // A second instance finds the address in use.
  auto first = startRouter();
  ASSERT_TRUE(first->Running());
  auto second = run({}, dir_ / "run2");
  ASSERT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Err().find("level=fatal"), std::string::npos) << second->Err();
  first->Signal(SIGINT);
  ASSERT_EQ(first->Wait(), 0);

  // "root.pem" present, "client.pem" missing: the certificates are taken as made and
  // the endpoint cannot load its key pair.
  std::filesystem::remove(dataDir() + "/client.pem");
  auto broken = run({}, dir_ / "run2");
  ASSERT_EQ(broken->Wait(), 1);
  EXPECT_NE(broken->Err().find("level=fatal"), std::string::npos) << broken->Err();
}

// The service runs with the settings that "install" used: the unit names the file.
TEST_F(ProgramTest, TheUnitCarriesTheSettingsFileThatInstallUsed) {
  auto install = run({"install"}, dir_ / "run1");
  ASSERT_EQ(install->Wait(60s), 0) << install->Err();
  const std::string unit = ReadText(dir_ / "units/com.tarv.brevane.service");
  EXPECT_NE(unit.find(fmt::format("Environment=\"BREVANE_SETTINGS={}\"\n", dir_ / "settings.json")),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find(fmt::format("Environment=\"PROGRAMDATA={}\"\n", dir_ / "data")),
            std::string::npos)
      << unit;
}

// A shell that systemd started (tmux, a serial console, a CI runner) passes
// INVOCATION_ID on to what it runs: a command typed there is still a command.
TEST_F(ProgramTest, CommandsRunInShellsThatSystemdStarted) {
  auto env = this->env();
  env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  Process install({BREVANE_BIN, "install"}, env, dir_ / "run1");
  ASSERT_EQ(install.Wait(60s), 0) << install.Err();
  EXPECT_TRUE(Exists(dir_ / "units/com.tarv.brevane.service"));
  EXPECT_FALSE(PortOpen(31237));
}

TEST_F(ProgramTest, InstallAndUninstall) {
  WriteText(dir_ / "settings.json", settingsJson(""));  // install makes a wrapping key
  const std::string unit = dir_ / "units/com.tarv.brevane.service";

  auto install = run({"install"}, dir_ / "run1");
  ASSERT_EQ(install->Wait(60s), 0) << install->Err();
  EXPECT_TRUE(Exists(unit));
  EXPECT_NE(ReadText(unit).find("KillMode=mixed"), std::string::npos);
  EXPECT_NE(ReadText(unit).find(std::string("ExecStart=") + "\"" + BREVANE_BIN + "\""),
            std::string::npos)
      << ReadText(unit);
  EXPECT_TRUE(Exists(dataDir() + "/root.pem"));
  EXPECT_EQ(platform::testing::List(dir_ / "ca").size(), 1u);
  EXPECT_NE(ReadText(dir_ / "settings.json").find("statusWrappingKey"), std::string::npos);

  // The certificate step runs before the service step, so a second install makes
  // and trusts a new root before it fails.
  auto again = run({"install"}, dir_ / "run2");
  ASSERT_EQ(again->Wait(60s), 1);
  EXPECT_NE(again->Err().find("service com.tarv.brevane already exists"), std::string::npos)
      << again->Err();
  EXPECT_EQ(platform::testing::List(dir_ / "ca").size(), 2u);

  auto uninstall = run({"uninstall"}, dir_ / "run1");
  ASSERT_EQ(uninstall->Wait(60s), 0) << uninstall->Err();
  EXPECT_FALSE(Exists(unit));
  EXPECT_FALSE(Exists(dataDir() + "/root.pem"));
  EXPECT_EQ(platform::testing::List(dir_ / "ca").size(), 1u);  // the current root's entry went

  auto missing = run({"uninstall"}, dir_ / "run2");
  ASSERT_EQ(missing->Wait(60s), 1);
  EXPECT_NE(missing->Err().find("service com.tarv.brevane is not installed"), std::string::npos)
      << missing->Err();

  // start, stop and restart go to systemctl.
  systemctl_.ClearCalls();
  for (const char* cmd : {"start", "stop", "restart"}) {
    auto p = run({cmd}, dir_ / "run1");
    ASSERT_EQ(p->Wait(), 0) << cmd << p->Err();
  }
  std::string calls;
  for (const auto& c : systemctl_.Calls()) calls += c + "\n";
  EXPECT_NE(calls.find("start com.tarv.brevane.service"), std::string::npos) << calls;
  EXPECT_NE(calls.find("stop com.tarv.brevane.service"), std::string::npos) << calls;
}

// After the first start, browsers on Linux can reach the endpoint: Chromium through its
// per-user NSS database holding the root (as the notifier fills it), Firefox through its
// enterprise policy, which the start merged into the policy file (a file of the test's own
// here) so that Firefox loads the module that serves the CA folder (tests/install shows it in a
// real Firefox).
TEST(FirstStart, BrowsersTrustTheRootAndReachTheEndpoint) {
  RouterProcess router;
  const std::string firefox = router.Dir() + "/firefox", policies = router.Dir() + "/policies.json";
  std::filesystem::create_directories(firefox);
  WriteText(policies, R"({"policies": {"DisableAppUpdate": true}})");
  router.SetSetting("firefoxDirs", nlohmann::json::array({firefox}));
  router.SetSetting("firefoxPolicyFile", policies);
  router.SetSetting("webDomain", "example.test");
  ASSERT_TRUE(router.Start()) << router.process().Err();

  auto policy = nlohmann::json::parse(ReadText(policies));
  EXPECT_EQ(policy["policies"]["DisableAppUpdate"], true);
  EXPECT_EQ(policy["policies"]["SecurityDevices"]["Add"]["Tarv Brevane: system CA folder"],
            platform::FindTrustModule().value_or("(not installed)"));
  EXPECT_EQ(ReadText(firefox + "/defaults/pref/tarv-config.js").size(), 87u);

  const std::string nodeDir = std::filesystem::path(NODE_MODULES).parent_path().string();
  Process chromium({"/usr/bin/node", nodeDir + "/browser_test.js"},
                   {{"WSS_PORT", "31237"},
                    {"REALM", "tarv"},
                    {"PROCEDURE", "wamp.subscription.lookup"},
                    {"EXPECTED", "null"},
                    {"CA_FILE", router.RootPem()},
                    {"APP_DOMAIN", "example.test"},
                    {"OTHER_DOMAIN", "other.test"},
                    {"NODE_PATH", NODE_MODULES}},
                   router.Dir(), nodeDir);
  ASSERT_EQ(chromium.Wait(120s), 0) << chromium.Out() << chromium.Err();
  EXPECT_NE(chromium.Out().find("OK"), std::string::npos) << chromium.Out();
  EXPECT_EQ(router.Stop(), 0);
}

// No secret reaches the log or a peer: a HELLO that is not valid JSON is refused by
// where and what kind of error, never quoting the status key it carries; a status
// login that cannot get the key learns nothing of the settings file (the log does).
TEST(Secrets, UndecodableHellosAndFailedLoginsQuoteNothing) {
  RouterProcess router;
  ASSERT_TRUE(router.Start()) << router.process().Err();
  auto key = router.StatusKey();
  ASSERT_TRUE(key.ok()) << key.error().text;
  const std::string nodeDir = std::filesystem::path(NODE_MODULES).parent_path().string();
  for (const std::string& hello :
       {R"([1,"tarv",{"authmethods":["status"],"authid":")" + *key,
        R"([1,"tarv",{"authmethods":["status"],"authid":")" + *key + "\x01\"}]"}) {
    Process node({"/usr/bin/node", RAW_HELLO_JS},
                 {{"WSS_URL", "wss://localhost:31237"},
                  {"CA_FILE", router.RootPem()},
                  {"MESSAGE", hello},
                  {"NODE_PATH", NODE_MODULES}},
                 router.Dir(), nodeDir);
    ASSERT_EQ(node.Wait(30s), 0) << node.Out() << node.Err();
    EXPECT_NE(node.Out().find("CLOSE "), std::string::npos) << node.Out();
    EXPECT_EQ(node.Out().find(*key), std::string::npos) << node.Out();
  }
  EXPECT_EQ(router.Stop(), 0);

  // Without a wrapping key in the settings, no status key can be had.
  router.SetSetting("statusWrappingKey", "");
  ASSERT_TRUE(router.Start()) << router.process().Err();
  auto refused = router.Dial({"status"}, std::string(22, 'A'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().uri, "wamp.error.authentication_failed");
  EXPECT_EQ(refused.error().text.find(router.SettingsFile()), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(router.Stop(), 0);

  const std::string log = router.LogText() + router.process().Err();
  EXPECT_EQ(log.find(*key), std::string::npos);
  EXPECT_NE(log.find(router.SettingsFile()), std::string::npos) << log;
}

}  // namespace
