// Plain TCP for raw printing: connect to "HOST:PORT", write bytes, close.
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
  // For all of the data, from the moment the connection stands.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
};

// Connects to `address` (SplitHostPort's form; a host name is resolved by the system and each
// of its addresses tried in turn, an empty host is the local machine), writes all of `data`
// and closes the connection. Nothing is read. Blocks the calling task for at most the two
// time-outs plus name resolution.
kit::Status TcpSend(std::string_view address, std::string_view data, TcpSendOptions options = {});

}  // namespace platform
