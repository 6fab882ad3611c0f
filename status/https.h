// A small HTTPS server: TLS with one certificate chain and key, HTTP/1.1 requests answered by one
// handler. Its Beast and Asio-SSL code lives in https.cpp alone (costly to compile).
//
// Bounds: request head 16 KiB (a larger one is answered 431), request body 64 KiB (413), 10
// seconds for the TLS handshake, for reading each request and for each chunk of an answer to
// leave, 60 seconds idle between requests, 256 connections at once. A connection that arrives
// when all are taken ends the one that has been idle longest (in its handshake, or waiting for
// a request); when every connection is busy answering, the new one is closed. Files are sent
// in chunks of 16 KiB, so memory does not grow with the size of a file or the slowness of its
// reader. Every answer carries "Date"; an HTTP/1.1 request without exactly one "Host" is
// answered 400, as is a request that does not parse.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // When valid, the body is the first `fileSize` bytes of this open file instead, read from
  // its start in chunks as the client takes them. A file that ends sooner ends the connection.
  platform::Fd file;
  std::uint64_t fileSize = 0;
};

// An answer whose body is `body`.
inline HttpResponse MakeResponse(int status,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::string body = {}) {
  HttpResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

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

// "Thu, 01 Jan 1970 00:00:00 GMT" (IMF-fixdate) of a Unix time, and back.
std::string HttpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace notifier
