/*
 * Loads the two tray icons and keeps the tray showing whether a session can be made through
 * `connect`, retrying at a fixed interval until stopped.
 */
#include "status/watch.h"

#include <condition_variable>
#include <mutex>

#include "platform/files.h"
#include "shared/folders.h"

namespace notifier {
namespace {

constexpr std::size_t kMaxIconBytes = 4 * 1024 * 1024;

// Sleeps for `d` unless `stop` comes first; false when stopped.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so wait_for returns false both on timeout and on stop; only the
  // stop token wakes cv early, and stop_requested() tells the two cases apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

kit::Result<TrayIcons> ReadIcons(const std::string& siteFolder) {
  auto connected =
      platform::ReadFile(shared::SlashJoin({siteFolder, "systray-connected.ico"}), kMaxIconBytes);
  // A failure here returns at once, so the disconnected icon is never read.
  if (!connected) return std::move(connected).error();
  auto disconnected = platform::ReadFile(
      shared::SlashJoin({siteFolder, "systray-disconnected.ico"}), kMaxIconBytes);
  if (!disconnected) return std::move(disconnected).error();
  return TrayIcons{std::move(*connected), std::move(*disconnected)};
}

void WatchConnection(std::stop_token stop, platform::Tray& tray, const TrayIcons& icons,
                     const Connector& connect, std::chrono::milliseconds retry) {
  while (!stop.stop_requested()) {
    if (auto session = connect(); session) {
      tray.SetTooltip("");
      tray.SetIcon("systray-connected", icons.connected);
      // A false wait means stop was requested: the session is closed and the loop left without
      // showing the disconnected state.
      if (!(*session)->Done().Wait(stop)) {
        (*session)->Close();
        return;
      }
    }
    // Reached after a session ends or a connect attempt fails.
    tray.SetTooltip(std::string(kLostConnection));
    tray.SetIcon("systray-disconnected", icons.disconnected);
    if (!sleepFor(stop, retry)) return;
  }
}

}  // namespace notifier
