// Plain TCP for raw printing: connect to "HOST:PORT", write bytes, end the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sync/error.h"

namespace platform {

struct HostPort {
  std::string host;  // without brackets; empty for the local machine
  std::uint16_t port = 0;
};

// Splits an address text strictly: "host:port", "[ipv6]:port" or ":port". The port is 1 to 5
// decimal digits up to 65535; a host with a colon must be in brackets; brackets, blanks and
// control characters anywhere else are refused.
kit::Result<HostPort> SplitHostPort(std::string_view address);

struct TcpSendOptions {
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(5);
  // For all of the data, from the moment the connection stands until the printer has
  // acknowledged the last byte.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // How long a printer that has taken everything may keep its side open before we close.
  std::chrono::milliseconds closeTimeout = std::chrono::seconds(2);
};

// Connects to `address` (SplitHostPort's form; a host name is resolved by the system and each
// of its addresses tried in turn, an empty host is the local machine), writes all of `data`
// and ends the connection in order: the sending side is shut down, and whatever the printer
// sends is read and dropped until it closes, or until it has acknowledged every byte and
// `closeTimeout` has passed. Closing with unread input would make the kernel reset the
// connection and drop data still in flight; success means that the data arrived. Blocks the
// calling task for at most the time-outs plus name resolution.
kit::Status TcpSend(std::string_view address, std::string_view data, TcpSendOptions options = {});

}  // namespace platform
