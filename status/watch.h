// The connection watch: shows in the tray whether the router can be reached.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "platform/tray.h"
#include "status/connection.h"
#include "sync/error.h"

namespace notifier {

inline constexpr std::string_view kLostConnection = "Lost connection to brevane.";

struct TrayIcons {
  std::string connected;     // bytes of "systray-connected.ico"
  std::string disconnected;  // bytes of "systray-disconnected.ico"
};

// Reads both icons from `siteFolder` whole. The read error of the first that cannot be read.
kit::Result<TrayIcons> ReadIcons(const std::string& siteFolder);

// Until `stop`: joins through `connect`; on success clears the tool-tip, shows the connected icon
// and waits for the session's end (the session is used for nothing else); after the end or a
// failed attempt shows the disconnected icon with the tool-tip "Lost connection to brevane." and
// tries again after `retry`.
void WatchConnection(std::stop_token stop, platform::Tray& tray, const TrayIcons& icons,
                     const Connector& connect,
                     std::chrono::milliseconds retry = std::chrono::seconds(2));

}  // namespace notifier
