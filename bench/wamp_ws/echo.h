// The yardstick of wss_bench: a plain WebSocket echo over the same TLS stack as
// the endpoint (Beast over OpenSSL, the same ciphers), optionally with
// per-message deflate. Beast stays inside echo.cpp, which compiles beside the
// wamp_ws library rather than after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace wssbench {

// Echoes every message back as it came (same frame type), one thread per connection.
class EchoServer {
 public:
  // PEM files of the server's certificate chain and key; listens on a free port of
  // 127.0.0.1. With compression, per-message deflate is agreed when offered and used
  // on messages of at least `compressionThreshold` bytes, as the endpoint does.
  EchoServer(const std::string& certFile, const std::string& keyFile, bool compression,
             std::size_t compressionThreshold);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct EchoRun {
  std::uint16_t port = 0;
  std::string caFile;  // the root that the server's certificate leads to
  bool text = true;
  bool compression = false;              // offer per-message deflate
  std::size_t compressionThreshold = 0;  // with it, compress messages of this size and more
  int inFlight = 1;
  double seconds = 1;
  std::string payload;
};

// One client keeping `inFlight` messages on the way for `seconds`; round trips per second.
double EchoRate(const EchoRun& run);

}  // namespace wssbench
