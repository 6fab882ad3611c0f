// How the notifier reaches the router: an anonymous session on the router's endpoint under the
// plugin endpoint host name, realm "tarv", JSON over secure WebSocket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/settings.h"
#include "sync/error.h"
#include "wamp/client.h"
#include "wamp/websocket.h"

namespace notifier {

inline constexpr std::uint16_t kRouterPort = 31237;

// Dials and joins; a joined client or the dialer's error.
using Connector = std::function<kit::Result<std::shared_ptr<wamp::Client>>()>;

// "wss://HOST:31237" with HOST the plugin endpoint host name, realm "tarv", no authentication.
// The router's certificate is checked against the local root ("root.pem" in the data folder):
// on Linux the machine's trusted roots are a folder that the root may not have reached yet.
wamp::DialOptions RouterDialOptions(const shared::Settings& settings);

// A Connector that dials with `options`.
Connector Dialer(wamp::DialOptions options);

}  // namespace notifier
