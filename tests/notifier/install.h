// Test support: the notifier program installed in a folder of its own, as an installation puts
// it: the program, and beside it "dist" with the site's page, a script and the two tray icons
// (solid squares of a known colour, so that a screenshot shows which one the tray holds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/testing.h"

namespace notifiertest {

// The icons' colours, 0xRRGGBB.
inline constexpr std::uint32_t kConnectedColour = 0x00ff00;
inline constexpr std::uint32_t kDisconnectedColour = 0xff0000;

// An ICO file holding one `size` x `size` image of one opaque colour.
inline std::string SolidIco(std::uint32_t rgb, int size = 32) {
  std::string out;
  const auto u16 = [&](unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  const std::uint32_t maskRow = ((size + 31) / 32) * 4;
  const std::uint32_t bytes = 40 + size * size * 4 + maskRow * size;
  u16(0), u16(1), u16(1);  // icon file, one image
  out += static_cast<char>(size), out += static_cast<char>(size), out += '\0', out += '\0';
  u16(1), u16(32), u32(bytes), u32(6 + 16);
  u32(40), u32(size), u32(2 * size), u16(1), u16(32), u32(0), u32(size * size * 4), u32(0), u32(0),
      u32(0), u32(0);
  for (int i = 0; i < size * size; ++i) {
    out += static_cast<char>(rgb & 0xff);
    out += static_cast<char>((rgb >> 8) & 0xff);
    out += static_cast<char>((rgb >> 16) & 0xff);
    out += static_cast<char>(0xff);
  }
  out.append(maskRow * size, '\0');
  return out;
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
