// The label plugin started by the real router from build/bin/plugins/tandrel/, called over the
// router's secure WebSocket endpoint as pages call it: Autobahn|JS under Node and a page in
// headless Chromium under the web application's domain. A private cupsd has a RAW queue whose
// device is the test's TCP sink, which also stands in for a network printer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/cups_testing.h"
#include "platform/testing.h"
#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::AllBytes;
using platform::testing::CupsDaemon;
using platform::testing::TcpSink;
using testing::HasSubstr;

// kWebDomain is given to the router as its webDomain setting and to the browser script as
// APP_DOMAIN, so the Chromium page loads under the domain the router is set up for.
constexpr char kWebDomain[] = "tarv.example";
constexpr char kQueue[] = "Labels";
// Every refusal the plugin itself makes carries this URI in the expected answers; arguments of the
// wrong shape carry wamp.error.invalid_argument instead.
constexpr char kGeneric[] = "com.tarv.generic_error";

// One plan entry, written to plan.json for page_calls.js: the procedure and its positional
// arguments.
json call(std::string procedure, json args) {
  return {{"procedure", std::move(procedure)}, {"args", std::move(args)}};
}
// ok and err build the answers pageCalls parses, compared whole with EXPECT_EQ, so keys and the
// args shape must match exactly; err puts the error text as the only element of args.
json ok(json args) {
  return {{"ok", true}, {"args", std::move(args)}};
}
json err(std::string uri, std::string text) {
  return {{"ok", false}, {"error", std::move(uri)}, {"args", json::array({std::move(text)})}};
}

class TandrelEndToEnd : public ::testing::Test {
 protected:
  // The order matters: cupsd must run before its RAW queue can point at the sink's port, and every
  // env var and setting is set before router_.Start(); waitForPlugin comes last so each test
  // begins only once the plugin's procedures answer.
  void SetUp() override {
    ASSERT_TRUE(cupsd_.Start().ok()) << cupsd_.ErrorLog();
    ASSERT_TRUE(cupsd_.AddRawQueue(kQueue, sink_.Port()).ok());
    router_.AddPlugin("tandrel", TANDREL_DIR);
    router_.SetEnv("CUPS_SERVER", cupsd_.Server());
    router_.SetEnv("HOME", home_.path());
    router_.SetSetting("webDomain", kWebDomain);
    ASSERT_TRUE(router_.Start()) << router_.process().Err();
    waitForPlugin();
  }

  void TearDown() override {
    // PluginLinesAndStop stops the router itself, so stopping again is skipped when the process
    // has already exited.
    if (router_.process().Running()) router_.Stop();
    if (HasFailure()) ADD_FAILURE() << "router log:\n" << router_.LogText();
  }

  // The router starts the plugin a moment after it listens: wait until its procedures answer.
  void waitForPlugin() {
    // One connection is reused for up to 300 tries, 100 ms apart, so about 30 s in all; a failing
    // call here means the procedure is not registered yet.
    auto page = router_.Dial();
    ASSERT_TRUE(page.ok()) << page.error().text;
    for (int i = 0; i < 300; ++i) {
      auto r = (*page)->Call("com.tarv.tandrel.enumerate_printers");
      if (r.ok()) {
        (*page)->Close();
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    (*page)->Close();
    FAIL() << "the plugin never registered its procedures";
  }

  // The whitelist is a single string of ports and ranges, such as "9100-9102, 40123", set through
  // the router's status connection.
  void setWhitelist(const std::string& whitelist) {
    auto status = router_.DialStatus();
    ASSERT_TRUE(status.ok()) << status.error().text;
    auto r = (*status)->Call("com.tarv.config.set", {"plugins.tandrel.portWhitelist", whitelist});
    ASSERT_TRUE(r.ok()) << r.error().text;
    (*status)->Close();
  }

  std::map<std::string, std::string> nodeEnv() const {
    // NODE_EXTRA_CA_CERTS makes Node trust the router's root certificate, so the wss connection
    // verifies.
    return {{"NODE_PATH", NODE_MODULES}, {"NODE_EXTRA_CA_CERTS", router_.RootPem()}};
  }

  // Runs the plan with Autobahn|JS; one answer per call.
  std::vector<json> pageCalls(const json& plan, const std::string& serializer = "json") {
    auto env = nodeEnv();
    env["SERIALIZER"] = serializer;
    // The router's endpoint is on this fixed port; BrowserPagePrintsALabel passes the same port to
    // its script.
    env["WSS_URL"] = "wss://localhost:31237";
    platform::testing::TempDir out;
    env["PLAN_FILE"] = out / "plan.json";
    platform::testing::WriteText(out / "plan.json", plan.dump());
    testsupport::Process node({NODE_BIN, std::string(SCRIPT_DIR) + "/page_calls.js"}, env,
                              out.path());
    // EXPECT rather than ASSERT, so whatever answers the script did print are still parsed and
    // compared.
    EXPECT_EQ(node.Wait(60s), 0) << node.Out() << node.Err();
    std::vector<json> answers;
    std::istringstream lines(node.Out());
    bool done = false;
    // The line "DONE" marks a finished run, each line starting with '{' is one answer in plan
    // order, and any other output is ignored.
    for (std::string line; std::getline(lines, line);) {
      if (line == "DONE")
        done = true;
      else if (!line.empty() && line[0] == '{')
        answers.push_back(json::parse(line));
    }
    EXPECT_TRUE(done) << node.Out() << node.Err();
    return answers;
  }

  // Waits until the router's log holds `text` (the log file is written by its own task).
  bool logHas(const std::string& text) {
    // Polls up to 100 times, 100 ms apart (about 10 s), reading the whole log each time.
    for (int i = 0; i < 100; ++i) {
      if (router_.LogText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Members are built in this order and destroyed in reverse, so the router goes down before
  // cupsd, the sink and the home directory it uses.
  platform::testing::TempDir home_;
  TcpSink sink_;
  CupsDaemon cupsd_;
  testsupport::RouterProcess router_;
};

TEST_F(TandrelEndToEnd, PageCallsWithAutobahn) {
  // The whitelist holds 9100-9102 and the sink's port but neither 80 nor 0, so the steps aimed at
  // those two ports must be refused.
  setWhitelist(fmt::format("9100-9102, {}", sink_.Port()));
  const std::string text = "^XA^FDGrüße 日本 ✓^FS^XZ";
  const std::string bytes = AllBytes();
  const std::string tcpText = "TCP ÆØÅ";
  // 4 << 20 is 4,194,304 bytes, sent straight to the sink over TCP.
  const std::string huge(4 << 20, 'H');
  const json queue = {{"name", kQueue}};
  // Both printer forms end at the sink: the queue by name through cupsd's RAW queue, the network
  // printer by address and port.
  const json network = {{"address", "127.0.0.1"}, {"port", sink_.Port()}};
  const std::string refused80 =
      "Port 80 not whitelisted. Please refer to the Brevane documentation to configure the "
      "Tandrel component";
  const std::string refused0 =
      "Port 0 not whitelisted. Please refer to the Brevane documentation to configure the "
      "Tandrel component";
  // Values 0 to 255 go out as one byte string in the MessagePack run; the sink must then receive
  // AllBytes().
  json byteArray = json::array();
  for (int i = 0; i < 256; ++i) byteArray.push_back(i);

  // Answers are matched to steps by index, so each expected answer sits beside its call;
  // enumerate_printers with surplus arguments still succeeds.
  const std::vector<std::pair<json, json>> steps = {
      {call("com.tarv.tandrel.enumerate_printers", {1, "extra"}),
       ok({json::array({{{"displayName", kQueue}, {"printer", queue}}})})},
      {call("com.tarv.tandrel.print_label",
            {{{"code", text}}, queue, {{"documentTitle", "E2E «1»"}}}),
       ok(json::array())},
      {call("com.tarv.tandrel.print_label", {{{"code", tcpText}}, network, json::object()}),
       ok(json::array())},
      {call("com.tarv.tandrel.print_label", {{{"code", huge}}, network, json::object()}),
       ok(json::array())},
      // Refused: nothing reaches a printer.
      {call("com.tarv.tandrel.print_label", {{{"code", "x"}}, {{"name", "Nope"}}, {{"job", 1}}}),
       err(kGeneric, "printer 'Nope' does not exist")},
      {call("com.tarv.tandrel.print_label", {{{"code", ""}}, queue, json::object()}),
       err(kGeneric, "label data is empty: a raw print job needs at least one byte")},
      {call("com.tarv.tandrel.print_label",
            {{{"code", "x"}}, {{"address", "127.0.0.1"}, {"port", 80}}, json::object()}),
       err(kGeneric, refused80)},
      {call("com.tarv.tandrel.print_label", {{{"code", "x"}}, json::object(), json::object()}),
       err(kGeneric, refused0)},
      {call("com.tarv.tandrel.print_label",
            {{{"code", "x"}}, {{"address", "no address"}, {"port", sink_.Port()}}, json::object()}),
       err(kGeneric,
           fmt::format("address no address:{}: unexpected character in host", sink_.Port()))},
      {call("com.tarv.tandrel.print_label", {{{"code", 5}}, queue, json::object()}),
       err("wamp.error.invalid_argument", "argument 0: Expected elements: { code: string }")},
      {call("com.tarv.tandrel.print_label", {{{"code", "x"}}, {{"port", "9100"}}, json::object()}),
       err("wamp.error.invalid_argument",
           "argument 1: Expected elements: { name?: string, address?: string, port?: integer }")},
      {call("com.tarv.tandrel.print_label", {{{"code", "x"}}, queue, nullptr}),
       err("wamp.error.invalid_argument", "argument 2: not an object")},
      {call("com.tarv.tandrel.print_label", {{{"code", "x"}}, queue}),
       err("wamp.error.invalid_argument",
           "not enough arguments; expected: LabelCode, Printer, object")},
  };
  json plan = json::array();
  for (const auto& [c, _] : steps) plan.push_back(c);
  auto answers = pageCalls(plan);
  // The count is asserted first so that indexing answers below stays in range.
  ASSERT_EQ(answers.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The call's dump is cut to 200 characters so the 4 MiB label is kept out of the failure
    // message.
    EXPECT_EQ(answers[i], steps[i].second)
        << "step " << i << ": " << steps[i].first.dump().substr(0, 200);
  }

  // A page speaking MessagePack may send the label as a byte string: every byte value.
  auto binary =
      pageCalls(json::array({call("com.tarv.tandrel.print_label",
                                  {{{"code", {{"$bytes", byteArray}}}}, queue, json::object()})}),
                "msgpack");
  ASSERT_EQ(binary.size(), 1u);
  EXPECT_EQ(binary[0], ok(json::array()));

  // The four accepted labels arrive exactly, and nothing else.
  auto got = sink_.WaitFor(4, 30s);
  ASSERT_EQ(got.size(), 4u) << cupsd_.ErrorLog();
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{text, bytes, tcpText, huge}));
  // The 300 ms pause lets a late extra connection show up in Accepted() before the count is
  // checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink_.Accepted(), 4u);
  // Only the two queue prints pass through cupsd; labels sent to an address and port never appear
  // as CUPS jobs.
  auto jobs = cupsd_.Jobs();
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].title, "E2E «1»");
  // The binary label was printed with empty options, so its job carries this title instead of one
  // the page gave.
  EXPECT_EQ((*jobs)[1].title, "Tarv Document");

  // The published records reach the router's log, stamped with the plugin's name.
  EXPECT_TRUE(logHas("Printing 'E2E «1»' to printer: Labels"));
  EXPECT_TRUE(logHas("Error while printing: printer 'Nope' does not exist"));
  {
    const std::string log = router_.LogText();
    const auto at = log.find("Error while printing: printer 'Nope'");
    ASSERT_NE(at, std::string::npos);
    const auto begin = log.rfind('\n', at) + 1;
    const json record = json::parse(log.substr(begin, log.find('\n', at) - begin));
    EXPECT_EQ(record.value("plugin", ""), "tandrel") << record.dump();
    EXPECT_EQ(record.value("job", 0), 1) << record.dump();
  }
}

TEST_F(TandrelEndToEnd, DefaultPrinterRendezvousWithAutobahn) {
  // The notifier's part (set_handler_result) is played by the same page here.
  json plan = json::array({
      call("com.tarv.tandrel.get_user_default_printer", json::array()),
      call("com.tarv.tandrel.set_handler_result", {"$url", {{"name", kQueue}}, ""}),
      call("com.tarv.tandrel.set_handler_result", {"$url", {{"name", "Other"}}, ""}),
      call("com.tarv.tandrel.get_handler_result", {"$url"}),
      call("com.tarv.tandrel.get_handler_result", {"$url"}),
  });
  auto answers = pageCalls(plan);
  ASSERT_EQ(answers.size(), 5u);
  ASSERT_TRUE(answers[0]["ok"]);
  const std::string url = answers[0]["args"][0];
  // The fixed prefix "tarv:tandrel/userDefaultPrinter?reqId=" is 38 characters, so the request id
  // takes the remaining 22 of the 60.
  EXPECT_EQ(url.size(), 60u);
  EXPECT_TRUE(url.starts_with("tarv:tandrel/userDefaultPrinter?reqId=")) << url;
  EXPECT_EQ(answers[1], ok(json::array()));
  // The first result set for a URL wins and a second is refused; the first get returns it, and a
  // second get for the same URL fails.
  EXPECT_EQ(answers[2], err(kGeneric, "Result already set"));
  EXPECT_EQ(answers[3], ok({{{"name", kQueue}}}));
  EXPECT_EQ(answers[4], err(kGeneric, "Invalid URI or result already retrieved"));
}

TEST_F(TandrelEndToEnd, BrowserPagePrintsALabel) {
  const std::string label = "^XA^FDChromium → Grüße^FS^XZ";
  auto env = nodeEnv();
  env["WSS_PORT"] = "31237";
  env["CA_FILE"] = router_.RootPem();
  env["APP_DOMAIN"] = kWebDomain;
  env["QUEUE"] = kQueue;
  env["LABEL"] = label;
  env["TITLE"] = "From the browser";
  platform::testing::TempDir out;
  testsupport::Process node({NODE_BIN, std::string(SCRIPT_DIR) + "/browser_print.js"}, env,
                            out.path());
  // Chromium's start-up and page load get a longer limit than the Node-only runs.
  ASSERT_EQ(node.Wait(120s), 0) << node.Out() << node.Err();
  const std::string outText = node.Out();
  const auto at = outText.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << outText;
  // The script prints one line "RESULT <json>"; the 7 skipped characters are "RESULT " and the
  // JSON runs to the end of that line.
  const json result = json::parse(outText.substr(at + 7, outText.find('\n', at) - at - 7));
  EXPECT_EQ(result["printers"],
            json::array({{{"displayName", kQueue}, {"printer", {{"name", kQueue}}}}}));
  EXPECT_EQ(result["url"].get<std::string>().size(), 60u);

  auto got = sink_.WaitFor(1, 30s);
  ASSERT_EQ(got.size(), 1u) << cupsd_.ErrorLog();
  EXPECT_EQ(got[0], label);
  auto jobs = cupsd_.Jobs();
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].title, "From the browser");
}

TEST_F(TandrelEndToEnd, PluginLinesAndStop) {
  // What the plugin writes becomes the router's log; the router's stop interrupts it.
  EXPECT_TRUE(logHas("\"Running\""));
  // A stop that returns 0 leaves the process not running, so TearDown does not stop it again.
  ASSERT_EQ(router_.Stop(), 0);
  EXPECT_TRUE(logHas("Got interrupt, exiting"));
}

TEST_F(TandrelEndToEnd, ProgramWithoutKeyIsRefused) {
  platform::testing::TempDir out;
  auto env = router_.Env();
  env["CUPS_SERVER"] = cupsd_.Server();
  // Here the plugin is started directly rather than by the router, and it must exit non-zero with
  // "authid" in its error output before it ever prints Running.
  testsupport::Process plugin({TANDREL_BIN}, env, out.path(), TANDREL_DIR);
  const auto status = plugin.Wait(20s);
  // has_value is asserted before the status is dereferenced.
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(plugin.Err(), HasSubstr("authid")) << plugin.Err();
  EXPECT_EQ(plugin.Out().find("Running"), std::string::npos);
}

}  // namespace
