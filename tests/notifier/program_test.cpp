// The notifier program as a process beside the router program: the status site with curl, the
// port search, the connection watch as the router starts and stops, the user's NSS trust, and
// the URL mode's failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <tuple>

#include "tests/notifier/install.h"
#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;
using notifiertest::NotifierInstall;
using platform::testing::ReadText;
using ::testing::HasSubstr;
using testsupport::Process;
using testsupport::RouterProcess;

// Waits until `read()` holds `text`.
template <class Read>
bool waitFor(Read read, const std::string& text) {
  return platform::testing::Eventually([&] { return read().find(text) != std::string::npos; });
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NotifierProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(router_.Start()) << router_.process().Err(); }

  std::unique_ptr<Process> start(std::vector<std::string> args = {},
                                 std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), install_.Program());
    auto env = install_.Env(router_.Env());
    env.erase("DISPLAY");  // the headless tray
    env["DISPLAY"] = "";
    for (auto& [k, v] : extra) env[k] = v;
    const std::string out = router_.Dir() + "/notifier" + std::to_string(++runs_);
    std::filesystem::create_directories(out);
    return std::make_unique<Process>(std::move(args), env, out);
  }

  // The status site's port, from the notifier's line "Status site on https://HOST:PORT".
  int sitePort(Process& p) {
    if (!waitFor([&] { return p.Err(); }, "Status site on https://localhost:")) return -1;
    std::smatch m;
    const std::string err = p.Err();
    if (!std::regex_search(err, m, std::regex(R"(Status site on https://localhost:(\d+))"))) {
      return -1;
    }
    return std::stoi(m[1]);
  }

  std::string curl(const std::string& args) {
    return platform::testing::CommandOutput("curl -sS --max-time 10 --cacert " + router_.RootPem() +
                                            " " + args);
  }

  std::string notifierLog() const {
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(router_.LogDir())) {
      if (e.path().filename().string().starts_with("notifier-log-")) text += ReadText(e.path());
    }
    return text;
  }

  RouterProcess router_;
  NotifierInstall install_{BREVANE_NOTIFIER_BIN};
  int runs_ = 0;
};

TEST_F(NotifierProgramTest, StatusSiteAnswersThePathTable) {
  auto notifier = start();
  const int port = sitePort(*notifier);
  ASSERT_EQ(port, 31238) << notifier->Err();
  const std::string base = "https://localhost:" + std::to_string(port);

  const std::string page = curl("-i " + base +
                                "/plugins/details -H 'If-None-Match: \"x\"' "
                                "-H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT'");
  EXPECT_THAT(page, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(page, HasSubstr("Cache-Control: no-cache, private, max-age=0"));
  EXPECT_THAT(page, HasSubstr("Pragma: no-cache"));
  EXPECT_THAT(page, HasSubstr("X-Accel-Expires: 0"));
  EXPECT_THAT(page, HasSubstr("Expires: Thu, 01 Jan 1970 00:00:00 GMT"));
  EXPECT_THAT(page, HasSubstr("<title>status</title>"));
  EXPECT_THAT(curl("-i " + base + "/release.2/page"), HasSubstr("<title>status</title>"));

  const std::string script = curl("-i " + base + "/app.js");
  EXPECT_THAT(script, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(script, ::testing::Not(HasSubstr("Cache-Control")));
  EXPECT_THAT(script, HasSubstr("console.log('status');"));
  EXPECT_THAT(curl("-i " + base + "/missing.js"), HasSubstr("HTTP/1.1 404 Not Found"));
  EXPECT_THAT(curl("-i --path-as-is " + base + "/../Tarv/Brevane/client-key.pem"),
              HasSubstr("HTTP/1.1 400 Bad Request"));
  // Every interface: the site answers on the IPv4 address too, under any name.
  EXPECT_THAT(platform::testing::CommandOutput("curl -sS --max-time 10 -k https://127.0.0.1:" +
                                               std::to_string(port) + "/app.js"),
              HasSubstr("console.log"));

  // The watch: connected to the running router, then lost when it stops, then back.
  EXPECT_TRUE(waitFor([&] { return notifier->Err(); }, "tray: icon systray-connected"));
  ASSERT_EQ(router_.Stop(), 0);
  EXPECT_TRUE(waitFor([&] { return notifier->Err(); }, "tray: icon systray-disconnected"));
  EXPECT_THAT(notifier->Err(), HasSubstr("tray: tooltip \"Lost connection to brevane.\""));
  ASSERT_TRUE(router_.Start());
  EXPECT_TRUE(waitFor(
      [&] { return std::to_string(countOf(notifier->Err(), "tray: icon systray-connected")); },
      "2"));
  EXPECT_THAT(notifier->Err(), HasSubstr("tray: tooltip cleared"));
  EXPECT_TRUE(notifier->Running());
  // Every line also went to the day's file, each starting with the local date and time.
  const std::string log = notifierLog();
  EXPECT_THAT(log, HasSubstr("tray: icon systray-disconnected"));
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Status site)", std::regex::multiline)));
}

TEST_F(NotifierProgramTest, BusyPortGivesTheNextOne) {
  platform::Fd busy = platform::testing::HoldPort(31238);
  ASSERT_TRUE(busy.valid());
  auto notifier = start();
  EXPECT_EQ(sitePort(*notifier), 31239) << notifier->Err();
  EXPECT_THAT(curl("https://localhost:31239/app.js"), HasSubstr("console.log"));
}

TEST_F(NotifierProgramTest, MissingRootMeansNotInstalled) {
  std::filesystem::remove(router_.RootPem());
  auto notifier = start();
  EXPECT_EQ(notifier->Wait(), 2);
  // The message names the file that was looked for.
  EXPECT_THAT(notifier->Err(), HasSubstr("the service does not appear to be installed (no " +
                                         router_.RootPem() + ")\n"));
  // The trust of the user's browsers failed too: logged, not fatal.
  EXPECT_THAT(notifier->Err(), HasSubstr("Could not add the local root to the browsers' trust"));
}

TEST_F(NotifierProgramTest, StartTrustsTheRootInTheUsersNssDatabase) {
  auto notifier = start();
  ASSERT_GT(sitePort(*notifier), 0) << notifier->Err();
  const std::string db = "sql:" + install_.Home() + "/.pki/nssdb";
  const std::string list = platform::testing::CommandOutput("certutil -L -d " + db);
  EXPECT_TRUE(std::regex_search(list, std::regex(R"(Tarv Brevane Root CA\s+C,,)"))) << list;
  // The database holds the current root itself.
  std::string pem =
      platform::testing::CommandOutput("certutil -L -a -n 'Tarv Brevane Root CA' -d " + db);
  std::erase(pem, '\r');
  EXPECT_EQ(pem, ReadText(router_.RootPem())) << pem;
}

TEST_F(NotifierProgramTest, MissingIconStopsTheTray) {
  std::filesystem::remove(install_.Dist() + "/systray-disconnected.ico");
  auto notifier = start();
  EXPECT_EQ(notifier->Wait(), 2);
  EXPECT_THAT(notifier->Err(), HasSubstr("systray-disconnected.ico"));
}

// The build writes the tray's icons beside the program: it starts its tray out of the box.
TEST_F(NotifierProgramTest, TheBuildsOwnIconsStartTheTray) {
  auto env = install_.Env(router_.Env());
  env["DISPLAY"] = "";
  const std::string out = router_.Dir() + "/built";
  std::filesystem::create_directories(out);
  Process notifier({BREVANE_NOTIFIER_BIN}, env, out);
  EXPECT_TRUE(waitFor([&] { return notifier.Err(); }, "tray: icon systray-connected"))
      << notifier.Err();
  EXPECT_TRUE(notifier.Running());
}

TEST_F(NotifierProgramTest, WithoutALogFolderTheLinesGoToStandardErrorOnly) {
  platform::testing::WriteText(router_.Dir() + "/file", "");
  auto notifier = start({"tarv:"}, {{"LocalAppData", router_.Dir() + "/file"}});
  EXPECT_EQ(notifier->Wait(), 1);
  // The message names the place that could not be made.
  EXPECT_THAT(notifier->Err(), HasSubstr(" Could not set up logging file: No logging path "
                                         "available: mkdir " +
                                         router_.Dir() + "/file/Tarv/Brevane: "));
  EXPECT_THAT(notifier->Err(),
              HasSubstr(" unable to process request for 'tarv:': uri is not in expected format\n"));
}

// A session sets no "LocalAppData": the log goes to the user's XDG state folder.
TEST_F(NotifierProgramTest, WithoutLocalAppDataTheLogIsInTheUsersStateFolder) {
  const std::string line = "unable to process request for 'tarv:': uri is not in expected format";
  for (const auto& [name, value, folder] :
       {std::tuple{"HOME", install_.Home(), install_.Home() + "/.local/state/Tarv/Brevane"},
        std::tuple{"XDG_STATE_HOME", router_.Dir() + "/state",
                   router_.Dir() + "/state/Tarv/Brevane"}}) {
    SCOPED_TRACE(name);
    auto notifier = start({"tarv:"}, {{"LocalAppData", ""}, {name, value}});
    EXPECT_EQ(notifier->Wait(), 1);
    EXPECT_THAT(notifier->Err(), ::testing::Not(HasSubstr("Could not set up logging file")));
    std::string log;
    for (const auto& f : platform::testing::List(folder)) log += ReadText(folder + "/" + f);
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// A "tarv:" URL comes from any web page: a line end in it cannot forge a line of the log.
TEST_F(NotifierProgramTest, ALineEndInAUrlStaysInItsLine) {
  auto notifier = start({"tarv:x\n2026/01/01 00:00:00 Quit\r?"});
  EXPECT_EQ(notifier->Wait(), 1);
  const std::string line =
      "unable to process request for 'tarv:x\\n2026/01/01 00:00:00 Quit\\r?': action unknown or "
      "unsupported on this platform: x\\n2026/01/01 00:00:00 Quit\\r\n";
  EXPECT_THAT(notifier->Err(), HasSubstr(line));
  EXPECT_EQ(countOf(notifier->Err(), "\n"), 1) << notifier->Err();
  EXPECT_THAT(notifierLog(), HasSubstr(line));
  EXPECT_EQ(countOf(notifierLog(), "\n"), 1) << notifierLog();
}

// The notifier has started once for a new user; then that user's Chromium, with a fresh profile
// and no certificate flag, trusts the status site and the router's endpoint.
TEST_F(NotifierProgramTest, ChromiumTrustsTheRootAfterTheFirstStart) {
  auto notifier = start();
  const int port = sitePort(*notifier);
  ASSERT_GT(port, 0) << notifier->Err();
  const std::string out = platform::testing::CommandOutput(
      "cd " NODE_DIR " && USER_HOME=" + install_.Home() + " SITE_PORT=" + std::to_string(port) +
      " WEB_DOMAIN=tarv.example node notifier_browser_test.js");
  EXPECT_THAT(out, HasSubstr("\nOK\n")) << out;
  // The same browser for a user the notifier never started for trusts neither.
  platform::testing::TempDir stranger;
  const std::string refused = platform::testing::CommandOutput(
      "cd " NODE_DIR " && USER_HOME=" + stranger.path() + " SITE_PORT=" + std::to_string(port) +
      " WEB_DOMAIN=tarv.example node notifier_browser_test.js");
  EXPECT_THAT(refused, HasSubstr("FAIL")) << refused;
}

TEST_F(NotifierProgramTest, UrlModeFailuresEndWithTheLogLine) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"tarv:", "uri is not in expected format"},
      {"tarv:?reqId=x", "action unknown or unsupported on this platform: "},
      {"tarv:scale/read?x", "action unknown or unsupported on this platform: scale/read"},
      // The router runs but no label plugin has registered its procedure.
      {"tarv:tandrel/userDefaultPrinter?reqId=AAAAAAAAAAAAAAAAAAAAAA",
       "no such procedure 'com.tarv.tandrel.set_handler_result'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto notifier = start({c.url});
    EXPECT_EQ(notifier->Wait(), 1);
    const std::string line = "unable to process request for '" + c.url + "': " + c.error + "\n";
    EXPECT_THAT(notifier->Err(), HasSubstr(line));
    EXPECT_THAT(notifierLog(), HasSubstr(line));
    EXPECT_EQ(countOf(notifier->Err(), "\n"), 1) << notifier->Err();  // no tray, no site
  }
  // The router is not reachable: the dialer's error.
  ASSERT_EQ(router_.Stop(), 0);
  auto notifier = start({"tarv:tandrel/userDefaultPrinter?reqId=x"});
  EXPECT_EQ(notifier->Wait(), 1);
  EXPECT_THAT(
      notifier->Err(),
      HasSubstr("unable to process request for 'tarv:tandrel/userDefaultPrinter?reqId=x': "));
}

}  // namespace
