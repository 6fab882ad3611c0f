// How a plugin program reaches the router that started it: the router's secure endpoint
// on the plugin host of the settings, its root certificate from the shared data folder as
// the only trusted one, the realm "tarv", and the one-time key that the router passed in
// "TARV_PLUGIN_AUTH_ID" as the login.
#pragma once

#include "sync/error.h"
#include "wamp/logger.h"
#include "wamp/websocket.h"

namespace wamputil {

// Reads the settings and the environment; fails only when the settings cannot be read.
// `log` (may be null) becomes the client's logger and must outlive the session. The
// caller may adjust the other options before dialing.
kit::Result<wamp::DialOptions> PluginDialOptions(wamp::Logger* log);

}  // namespace wamputil
