// A Linux machine and session that set none of the folder variables: "install" and the router
// as root keep their data in /var/lib/Tarv/Brevane and logs in /var/log/Tarv/Brevane, the unit
// names neither folder, and the notifier of a user finds the router's files there and logs in
// the user's ~/.local/state.
#include <gmock/gmock.h>

#include <regex>

#include "tests/install/machine.h"

namespace installtest {
namespace {

using namespace std::chrono_literals;
using platform::testing::Exists;
using platform::testing::ReadText;
using ::testing::HasSubstr;

class Session : public Machine {};

TEST_F(Session, WithoutFolderVariablesTheProgramsUseLinuxPlaces) {
  overlay("/var/lib");
  overlay("/var/log");
  // The installation's other places stay the test's own: CA folder, unit folder, no Firefox.
  platform::testing::FakeCommand update(dir_.path(), "update-ca-certificates");
  platform::testing::FakeCommand systemctl(dir_.path(), "systemctl");
  std::filesystem::create_directories(dir_ / "ca");
  std::filesystem::create_directories(dir_ / "units");
  platform::testing::WriteText(
      dir_ / "settings.json",
      nlohmann::json{{"rootStore", {{"folder", dir_ / "ca"}, {"updateCommand", {update.path()}}}},
                     {"firefoxDirs", nlohmann::json::array()},
                     {"service", {{"unitFolder", dir_ / "units"}, {"systemctl", systemctl.path()}}}}
          .dump());
  auto env = SessionEnv(dir_ / "root-home");
  env["BREVANE_SETTINGS"] = dir_ / "settings.json";
  std::filesystem::create_directories(dir_ / "work");

  ASSERT_EQ(run({BREVANE_BIN, "install"}, env), 0) << last().Err();
  EXPECT_TRUE(Exists("/var/lib/Tarv/Brevane/root.pem"));
  const std::string unit = ReadText(dir_ / "units/com.tarv.brevane.service");
  EXPECT_THAT(unit, ::testing::Not(HasSubstr("PROGRAMDATA")));
  EXPECT_THAT(unit, ::testing::Not(HasSubstr("LocalAppData")));

  // The router as root: its log below /var/log.
  testsupport::Process router({BREVANE_BIN}, env, dir_ / "work", dir_ / "work");
  ASSERT_TRUE(platform::testing::Eventually([] { return testsupport::PortOpen(31237); }))
      << router.Err();
  ASSERT_TRUE(platform::testing::Eventually(
      [] { return !platform::testing::List("/var/log/Tarv/Brevane").empty(); }));

  // The user's notifier, started as a session starts it.
  const std::string home = dir_ / "home";
  auto user = SessionEnv(home);
  user["BREVANE_SETTINGS"] = dir_ / "settings.json";
  const std::string program = dir_ / "bin/brevane-notifier";
  std::filesystem::create_directories(dir_ / "bin/dist");
  std::filesystem::copy_file(BREVANE_NOTIFIER_BIN, program);
  for (const char* icon : {"systray-connected.ico", "systray-disconnected.ico"}) {
    std::filesystem::copy_file(std::string(BUILD_DIR) + "/bin/dist/" + icon,
                               dir_ / "bin/dist/" + icon);
  }
  std::filesystem::create_directories(dir_ / "notifier");
  testsupport::Process notifier({program}, user, dir_ / "notifier", dir_.path());
  EXPECT_TRUE(platform::testing::Eventually([&] {
    return notifier.Err().find("tray: icon systray-connected") != std::string::npos;
  })) << notifier.Err();
  EXPECT_THAT(notifier.Err(), HasSubstr("Status site on https://localhost:31238"));
  EXPECT_THAT(notifier.Err(), ::testing::Not(HasSubstr("Could not set up logging file")));
  EXPECT_FALSE(platform::testing::List(home + "/.local/state/Tarv/Brevane").empty());
  EXPECT_FALSE(Exists(dir_ / "Tarv") || Exists(dir_ / "work/Tarv"));  // nothing below cwd

  notifier.Signal(SIGTERM);
  EXPECT_EQ(notifier.Wait(10s), 0);
  router.Signal(SIGINT);
  EXPECT_EQ(router.Wait(30s), 0) << router.Err();
}

}  // namespace
}  // namespace installtest
