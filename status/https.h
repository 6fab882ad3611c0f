// A small HTTPS server: TLS with one certificate chain and key, HTTP/1.1 requests answered by one
// handler. Its Beast and Asio-SSL code lives in https.cpp alone (costly to compile).
//
// Bounds: request head 16 KiB, request body 64 KiB, 10 seconds for the TLS handshake and for
// each request, 60 seconds idle between requests, 256 connections at once (further ones are
// closed as soon as they are accepted).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "sync/error.h"

namespace notifier {

struct HttpRequest {
  std::string method;                                        // "GET", "HEAD", ...
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with its length; to a HEAD request only the length is sent.
  std::string body;
};

// Called on the server's threads, possibly at once for several connections.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Thread-safe.
class HttpsServer {
 public:
  virtual ~HttpsServer() = default;
  // Blocks until the server fails (the error) or is closed (success).
  virtual kit::Status Wait() = 0;
  // Stops accepting and ends every connection. Idempotent; the destructor calls it.
  virtual void Close() = 0;
};

// Serves on `listener`, a socket that is bound and listening already. Errors: certificate or key
// files that cannot be read or do not match, a socket that is not a listening TCP socket.
kit::Result<std::unique_ptr<HttpsServer>> ServeHttps(platform::Fd listener,
                                                     const std::string& certChainFile,
                                                     const std::string& keyFile,
                                                     HttpHandler handler);

}  // namespace notifier
