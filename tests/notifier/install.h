// Test support: the notifier program installed in a folder of its own, as an installation puts
// it: the program, and beside it "dist" with the site's page, a script and the two tray icons
// (solid squares of a known colour, so that a screenshot shows which one the tray holds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testing.h"
#include "status/icon.h"

namespace notifiertest {

// The icons' colours, 0xRRGGBB.
inline constexpr std::uint32_t kConnectedColour = 0x00ff00;
inline constexpr std::uint32_t kDisconnectedColour = 0xff0000;

// An ICO file holding one `size` x `size` image of one opaque colour.
inline std::string SolidIco(std::uint32_t rgb, int size = 32) {
  return notifier::IcoFile(size, std::vector<std::uint32_t>(size * size, 0xff000000u | rgb));
}

// The program hard-linked (or copied) into bin/ of a temporary folder with bin/dist beside it,
// and a recorder in place of "xdg-open" on PATH.
class NotifierInstall {
 public:
  explicit NotifierInstall(const std::string& program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_hard_link(program, Program(), ec);
    if (ec) fs::copy_file(program, Program());
    platform::testing::WriteText(Dist() + "/index.html", "<!doctype html><title>status</title>");
    platform::testing::WriteText(Dist() + "/app.js", "console.log('status');");
    platform::testing::WriteText(Dist() + "/systray-connected.ico", SolidIco(kConnectedColour));
    platform::testing::WriteText(Dist() + "/systray-disconnected.ico",
                                 SolidIco(kDisconnectedColour));
  }

  std::string Program() const { return dir_ / "bin/brevane-notifier"; }
  std::string Dist() const { return dir_ / "bin/dist"; }
  // The user's HOME: a fresh folder.
  std::string Home() const { return dir_ / "home"; }
  const platform::testing::FakeCommand& Opener() const { return opener_; }

  // The environment for the notifier: `routerEnv` (folders and settings) with HOME and PATH.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> routerEnv) const {
    routerEnv["HOME"] = Home();
    const char* path = std::getenv("PATH");
    routerEnv["PATH"] = (dir_ / "path") + ":" + (path ? path : "/usr/bin:/bin");
    return routerEnv;
  }

 private:
  static bool makeFolders(const platform::testing::TempDir& dir) {
    for (const char* d : {"bin/dist", "home", "path"}) std::filesystem::create_directories(dir / d);
    return true;
  }

  platform::testing::TempDir dir_;
  bool made_ = makeFolders(dir_);
  platform::testing::FakeCommand opener_{dir_ / "path", "xdg-open"};
};

}  // namespace notifiertest
