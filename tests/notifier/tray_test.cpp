// The tray on a real display: Xvfb with trayer as the tray host (the indicator's XEmbed icon, as
// on desktops without a StatusNotifier host). Screenshots show the connected and disconnected
// icons as the router starts and stops (kept as notifier-tray-*.png in the test folder); the
// menu's "Status" opens the status site's address through the opener on PATH, "Quit" ends the
// program with status 0; a middle click on the icon opens the site in every start; GTK warns
// about nothing; every orderly end removes the tray's temporary folder. Runs under
// dbus-run-session, as a desktop session would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/notifier/install.h"
#include "tests/support/router_process.h"

namespace {

using namespace std::chrono_literals;
using notifiertest::NotifierInstall;
using ::testing::HasSubstr;
using testsupport::Process;
using testsupport::RouterProcess;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "320x120x24",
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir_.path());
    ASSERT_TRUE(platform::testing::Eventually([&] {
      return xvfb_->Out().find('\n') != std::string::npos;
    })) << xvfb_->Err();
    display_ = ":" + xvfb_->Out().substr(0, xvfb_->Out().find('\n'));
    std::filesystem::create_directories(dir_ / "trayer");
    trayer_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "left",
                                 "--widthtype", "request", "--height", "48", "--transparent",
                                 "false"},
        std::map<std::string, std::string>{{"DISPLAY", display_}}, dir_ / "trayer");
    ASSERT_TRUE(platform::testing::Eventually([&] {
      return platform::testing::CommandOutput(x("xdotool search --class trayer")).size() > 1;
    })) << "display "
        << display_ << ", trayer: " << trayer_->Err() << ", Xvfb: " << xvfb_->Err();
    ASSERT_TRUE(router_.Start()) << router_.process().Err();
  }

  void TearDown() override {
    notifier_.reset();
    trayer_.reset();
    xvfb_.reset();
  }

  // `command` on the test's display.
  std::string x(const std::string& command) const { return "DISPLAY=" + display_ + " " + command; }

  // Takes a screenshot into `file` and answers whether it shows a pixel of `rgb`, and where.
  std::optional<std::pair<int, int>> shows(std::uint32_t rgb, const std::string& file) {
    platform::testing::CommandOutput(x("import -window root " + file));
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06X", rgb);
    const std::string line =
        platform::testing::CommandOutput("convert " + file + " txt:- | grep -m1 '" + hex + "'");
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(^(\d+),(\d+):)"))) return std::nullopt;
    return std::pair{std::stoi(m[1]), std::stoi(m[2])};
  }

  void startNotifier() {
    auto env = install_.Env(router_.Env());
    env["DISPLAY"] = display_;
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus in the test's session
    env["TMPDIR"] = tmp_;       // where the tray keeps its images
    const std::string out = dir_ / ("notifier" + std::to_string(++starts_));
    std::filesystem::create_directories(out);
    notifier_ = std::make_unique<Process>(std::vector<std::string>{install_.Program()}, env, out);
  }

  // Everything the notifiers wrote to standard error so far.
  std::string allErrors() const {
    std::string text;
    for (int i = 1; i <= starts_; ++i) {
      text += platform::testing::ReadText(dir_ / ("notifier" + std::to_string(i) + "/stderr"));
    }
    return text;
  }

  // Clicks `button` on the icon at `at`. The pointer leaves first: a move to where it already
  // is never completes for --sync.
  void click(std::pair<int, int> at, int button) {
    platform::testing::CommandOutput(x("xdotool mousemove 300 110"));
    platform::testing::CommandOutput(x("xdotool mousemove --sync " + std::to_string(at.first + 4) +
                                       " " + std::to_string(at.second + 4) + " click " +
                                       std::to_string(button)));
  }

  // Opens the tray's menu with a click on the icon at `at` and picks the `n`th item.
  void pick(std::pair<int, int> at, int n) {
    click(at, 1);
    std::this_thread::sleep_for(500ms);
    std::string keys;
    for (int i = 0; i < n; ++i) keys += " Down";
    platform::testing::CommandOutput(x("xdotool key" + keys + " Return"));
  }

  platform::testing::TempDir dir_;
  std::string tmp_ = [this] {
    std::filesystem::create_directories(dir_ / "tmp");
    return dir_ / "tmp";
  }();
  int starts_ = 0;
  std::string display_;
  std::unique_ptr<Process> xvfb_, trayer_, notifier_;
  RouterProcess router_;
  NotifierInstall install_{BREVANE_NOTIFIER_BIN};
};

TEST_F(TrayTest, IconFollowsTheRouterAndTheMenuWorks) {
  const std::string shots = TEST_OUTPUT_DIR;
  startNotifier();
  ASSERT_TRUE(platform::testing::Eventually([&] {
    return shows(notifiertest::kConnectedColour, shots + "/notifier-tray-connected.png")
        .has_value();
  })) << notifier_->Err();

  ASSERT_EQ(router_.Stop(), 0);
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(platform::testing::Eventually([&] {
    icon = shows(notifiertest::kDisconnectedColour, shots + "/notifier-tray-disconnected.png");
    return icon.has_value();
  })) << notifier_->Err();

  // "Status": the opener receives the site's address with the status key in the fragment.
  ASSERT_TRUE(platform::testing::Eventually(
      [&] { return notifier_->Err().find("Status site on") != std::string::npos; }));
  pick(*icon, 1);
  ASSERT_TRUE(platform::testing::Eventually([&] { return !install_.Opener().Calls().empty(); }))
      << notifier_->Err();
  auto key = router_.StatusKey();
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(install_.Opener().Calls(),
            std::vector<std::string>{"https://localhost:31238#authid=" + *key});
  // The router back: connected again.
  ASSERT_TRUE(router_.Start());
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return shows(notifiertest::kConnectedColour, dir_ / "again.png").has_value(); }));

  // "Quit": the program ends with status 0 while its tasks still run.
  icon = shows(notifiertest::kConnectedColour, dir_ / "quit.png");
  ASSERT_TRUE(icon);
  pick(*icon, 2);
  EXPECT_EQ(notifier_->Wait(10s), 0) << notifier_->Err();
  EXPECT_EQ(platform::testing::List(tmp_), std::vector<std::string>{});
  EXPECT_THAT(allErrors(), ::testing::Not(HasSubstr("CRITICAL")));
}

// A middle click on the icon opens the site, start after start (the indicator's own XEmbed
// icon missed it in some starts); a left click opens the menu. GTK warns about none of it, and
// each orderly end, here SIGTERM as a session's end sends it, leaves no temporary folder.
TEST_F(TrayTest, TheIconOpensStatusInEveryStart) {
  constexpr int kStarts = 10;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    startNotifier();
    std::optional<std::pair<int, int>> icon;
    ASSERT_TRUE(platform::testing::Eventually([&] {
      icon = shows(notifiertest::kConnectedColour, dir_ / "start.png");
      return icon.has_value();
    })) << notifier_->Err();
    ASSERT_TRUE(platform::testing::Eventually(
        [&] { return notifier_->Err().find("Status site on") != std::string::npos; }));
    click(*icon, 2);
    EXPECT_TRUE(platform::testing::Eventually([&] {
      return install_.Opener().Calls().size() == static_cast<std::size_t>(start);
    })) << notifier_->Err();
    click(*icon, 1);  // the menu opens; Escape closes it
    std::this_thread::sleep_for(300ms);
    platform::testing::CommandOutput(x("xdotool key Escape"));
    notifier_->Signal(SIGTERM);
    EXPECT_EQ(notifier_->Wait(10s), 0) << notifier_->Err();
    EXPECT_EQ(platform::testing::List(tmp_), std::vector<std::string>{});
  }
  const std::string errors = allErrors();
  EXPECT_THAT(errors, ::testing::Not(HasSubstr("CRITICAL"))) << errors;
  EXPECT_THAT(errors, ::testing::Not(HasSubstr("WARNING"))) << errors;
}

// A failure that ends the notifier ends the tray in order too.
TEST_F(TrayTest, AStatusSiteFailureLeavesNoTemporaryFolder) {
  std::filesystem::remove(router_.RootPem());
  startNotifier();
  EXPECT_EQ(notifier_->Wait(20s), 2) << notifier_->Err();
  EXPECT_THAT(notifier_->Err(), HasSubstr("the service does not appear to be installed"));
  EXPECT_EQ(platform::testing::List(tmp_), std::vector<std::string>{});
}

}  // namespace
