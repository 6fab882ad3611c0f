// The README's example page (examples/page.html) does what it shows, so that it cannot rot: in
// headless Chromium, from a host under the web application's domain of the default settings,
// it lists the printers, gets the user's default printer through the notifier, prints to it
// and to a whitelisted network printer, meets the whitelist's refusal, asks about and reads a
// scale and follows its weight; from http://localhost the router refuses it, and its log says
// which pages it accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/cups_testing.h"
#include "platform/testing.h"
#include "plugins/morvath/scale_sim.h"
#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::Eventually;
using platform::testing::Exists;
using testing::HasSubstr;

TEST(ExamplePage, PrintsAndWeighsInChromium) {
  platform::testing::TempDir dir;
  const std::string changed = dir / "weight-changed";
  morvath::testing::ScaleSim scale(scales::KnownScales().at("Mettler-Toledo"));
  scale.SetReplier(
      [&] { return morvath::testing::At(Exists(changed) ? "\x02 13.0\r" : "\x02 12.5\r"); });
  platform::testing::TcpSink printer;  // behind the CUPS queue, and a network printer
  platform::testing::CupsDaemon cups;
  ASSERT_TRUE(cups.Start().ok()) << cups.ErrorLog();
  ASSERT_TRUE(cups.AddRawQueue("Labels", printer.Port()).ok()) << cups.ErrorLog();
  ASSERT_TRUE(cups.SetDefault("Labels").ok()) << cups.ErrorLog();

  testsupport::RouterProcess router;  // the default settings, as scripts/run.sh has them
  router.AddPlugin("tandrel", TANDREL_DIR);
  router.AddPlugin("morvath", MORVATH_DIR);
  router.SetEnv("CUPS_SERVER", cups.Server());
  router.SetEnv("HOME", dir.path());
  ASSERT_TRUE(router.Start()) << router.process().Err();
  {
    auto status = router.DialStatus();
    ASSERT_TRUE(status.ok()) << status.error().text;
    const wamp::Value settings = wamp::Value::object(
        {{"plugins.tandrel.portWhitelist", "9100-9102, " + std::to_string(printer.Port())},
         {"plugins.morvath.scales[0].profile", "Mettler-Toledo"},
         {"plugins.morvath.scales[0].port", scale.Port()},
         {"plugins.morvath.scales[0].pollRate", "1"}});
    ASSERT_TRUE(Eventually(
        [&] { return (*status)->Call("com.tarv.config.set_all", {settings}).ok(); }, 30s));
    (*status)->Close();
    auto page = router.Dial();
    ASSERT_TRUE(page.ok());
    ASSERT_TRUE(Eventually(
        [&] {
          auto tandrel = (*page)->Call("com.tarv.tandrel.enumerate_printers");
          auto morvath = (*page)->Call("com.tarv.morvath.is_configured", {0});
          return tandrel.ok() && morvath.ok() && morvath->args.at(0) == true;
        },
        30s))
        << router.LogText();
    (*page)->Close();
  }

  auto env = router.Env();
  env["HOME"] = dir.path();
  env["CUPS_SERVER"] = cups.Server();
  env["NODE_PATH"] = NODE_MODULES;
  env["CA_FILE"] = router.RootPem();
  env["APP_DOMAIN"] = "tarv.example";
  env["LABEL"] = "^XA^FDExample «page»^FS^XZ";
  env["NETWORK_PORT"] = std::to_string(printer.Port());
  env["REFUSED_PORT"] = "9";
  env["CHANGE_FILE"] = changed;
  env["NOTIFIER"] = NOTIFIER_BIN;
  env["PAGE_FILE"] = PAGE_FILE;
  std::filesystem::create_directories(dir / "out");
  testsupport::Process driver({NODE_BIN, DRIVER_JS}, env, dir / "out");
  ASSERT_EQ(driver.Wait(150s), 0) << driver.Out() << driver.Err();
  const std::string out = driver.Out();
  const auto at = out.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << out;
  const json result = json::parse(out.substr(at + 7, out.find('\n', at) - at - 7));

  const json labels = {{"name", "Labels"}};
  EXPECT_EQ(result["printers"], json::array({{{"displayName", "Labels"}, {"printer", labels}}}));
  EXPECT_EQ(result["notifier"]["status"], 0) << result["notifier"];
  EXPECT_EQ(result["defaultPrinter"], labels);
  EXPECT_EQ(result["refused"],
            json({{"error", "com.tarv.generic_error"},
                  {"message",
                   "Port 9 not whitelisted. Please refer to the Brevane documentation to "
                   "configure the Tandrel component"}}));
  EXPECT_EQ(result["configured"], true);
  EXPECT_EQ(result["reading"]["GrossWeight"], 12.5) << result["reading"];
  EXPECT_EQ(result["scale1"], false);
  EXPECT_EQ(result["readScale1"],
            json({{"error", "wamp.error.invalid_argument"},
                  {"message", "Invalid argument 0:scale_index: Index is out of range"}}));
  EXPECT_THAT(result["log"].get<std::string>(), HasSubstr("com.tarv.morvath.value_changed_0: "));

  // The label reached the default printer's queue and the network printer, unchanged.
  const auto got = printer.WaitFor(2, 30s);
  EXPECT_EQ(got, std::vector<std::string>(2, env["LABEL"]));
  auto jobs = cups.Jobs();
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].title, "Example label");

  // From http://localhost: refused, and the router's log names the rule for the developer.
  EXPECT_THAT(result["fromLocalhost"].get<std::string>(), HasSubstr("unreachable"));
  EXPECT_THAT(
      router.LogText(),
      HasSubstr("origin \\\"http://localhost:" + std::to_string(result["httpPort"].get<int>()) +
                "\\\" not allowed: pages must come from a host under \\\".tarv.example\\\""));
}

}  // namespace
