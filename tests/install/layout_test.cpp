// cmake --install with DESTDIR: the programs in their folder with plugins/ and dist/ beside
// them, links in bin/, the notifier's autostart and "tarv:" handler entries, which
// desktop-file-validate accepts; and in a session with that installation in place, xdg-open
// hands a "tarv:" link to the notifier.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "tests/install/machine.h"

namespace installtest {
namespace {

using platform::testing::CommandOutput;
using platform::testing::Exists;
using platform::testing::ReadText;
using ::testing::HasSubstr;

class Installation : public Machine {
 protected:
  // Installs the build below `stage` (DESTDIR), with the default prefix /usr/local.
  void install() {
    ASSERT_EQ(run({"/usr/bin/cmake", "--install", BUILD_DIR}, {{"DESTDIR", stage_}}), 0)
        << last().Out() << last().Err();
  }
  std::string stage_ = dir_ / "stage";
};

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

TEST_F(Installation, PutsProgramsAndEntriesWhereLinuxLooksForThem) {
  install();
  const std::string programs = stage_ + "/usr/local/lib/brevane";
  for (const char* program : {"brevane", "brevane-notifier", "brevane-settings",
                              "plugins/tandrel/tandrel", "plugins/morvath/morvath"}) {
    EXPECT_TRUE(executable(programs + "/" + program)) << program;
  }
  // Each plugin beside its manifest, in the router's plugins folder; the tray's icons in dist.
  for (const char* file : {"plugins/tandrel/plugin.json", "plugins/morvath/plugin.json",
                           "dist/systray-connected.ico", "dist/systray-disconnected.ico"}) {
    EXPECT_TRUE(Exists(programs + "/" + file)) << file;
  }
  EXPECT_EQ(ReadText(programs + "/dist/systray-connected.ico"),
            ReadText(std::string(BUILD_DIR) + "/bin/dist/systray-connected.ico"));
  for (const char* program : {"brevane", "brevane-notifier", "brevane-settings"}) {
    const std::string link = stage_ + "/usr/local/bin/" + program;
    EXPECT_EQ(std::filesystem::read_symlink(link), std::string("../lib/brevane/") + program);
    EXPECT_TRUE(executable(link)) << link;
  }

  const std::string handler = stage_ + "/usr/local/share/applications/brevane-notifier.desktop";
  const std::string autostart = stage_ + "/etc/xdg/autostart/brevane-notifier.desktop";
  for (const auto& entry : {handler, autostart}) {
    ASSERT_TRUE(Exists(entry)) << entry;
    EXPECT_EQ(CommandOutput("desktop-file-validate '" + entry + "' 2>&1; echo status $?"),
              "status 0\n")
        << entry;
  }
  EXPECT_THAT(ReadText(handler), HasSubstr("\nMimeType=x-scheme-handler/tarv;\n"));
  EXPECT_THAT(ReadText(handler), HasSubstr("\nExec=/usr/local/lib/brevane/brevane-notifier %u\n"));
  EXPECT_THAT(ReadText(autostart), HasSubstr("\nExec=/usr/local/lib/brevane/brevane-notifier\n"));
}

// A session with the installation in place (the staged /usr/local laid over the machine's):
// the desktop's handler for "tarv:" is the notifier, and xdg-open hands it the link, which it
// logs in the user's state folder.
TEST_F(Installation, XdgOpenHandsATarvLinkToTheNotifier) {
  install();
  overlay("/usr/local", {stage_ + "/usr/local"});
  ASSERT_EQ(run({"/usr/bin/update-desktop-database", "/usr/local/share/applications"}, {}), 0)
      << last().Err();
  const std::string home = dir_ / "home";
  std::filesystem::create_directories(home);
  auto env = SessionEnv(home);
  env["XDG_DATA_DIRS"] = "";        // the default: /usr/local/share and /usr/share
  env["XDG_CURRENT_DESKTOP"] = "";  // xdg-open's generic way, as on a plain X session
  env["DISPLAY"] = ":99";           // a graphical session (nothing is drawn)
  env["BREVANE_SETTINGS"] = dir_ / "settings.json";  // none: the defaults
  ASSERT_EQ(run({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/tarv"}, env), 0);
  EXPECT_EQ(last().Out(), "brevane-notifier.desktop\n");

  // An action the notifier does not know: it logs the link and fails, and xdg-open says so.
  const std::string url = "tarv:xdg/check?reqId=1";
  EXPECT_EQ(run({"/usr/bin/xdg-open", url}, env), 4) << last().Err();
  const std::string logs = home + "/.local/state/Tarv/Brevane";
  std::string log;
  for (const auto& f : platform::testing::List(logs)) log += ReadText(logs + "/" + f);
  EXPECT_THAT(log, HasSubstr("unable to process request for '" + url +
                             "': action unknown or unsupported on this platform: xdg/check"));
}

}  // namespace
}  // namespace installtest
