// The status site's HTTPS server on Boost.Beast. One I/O thread runs every connection as a
// coroutine: the site is small and local, and a single thread needs no strands (the connection
// table below is the I/O thread's alone). Accepted sockets are taken with accept4 so that they
// are close-on-exec from the start (the notifier starts browser openers).
//
// The site listens on every interface, so its bounds are for the network's sake: a full table
// makes room by ending the connection that has waited longest without a request, and answers
// leave in chunks read from their file as the client takes them, each chunk with its own time
// limit.
#include "status/https.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "status/tls_stream.h"
#include "wamp/websocket_tls.h"

namespace notifier {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr auto kHandshakeTimeout = 10s;
constexpr auto kRequestTimeout = 10s;
constexpr auto kIdleTimeout = 60s;
constexpr auto kCloseTimeout = 2s;
constexpr std::size_t kChunkBytes = 16 * 1024;  // one TLS record

// The endpoint's TLS policy and identity loading, so the site and the router's endpoint
// offer the same protocols and ciphers.
kit::Status loadCertificate(ssl::context& ctx, const std::string& chainFile,
                            const std::string& keyFile) {
  SSL_CTX* c = ctx.native_handle();
  if (auto s = wamp::wsdetail::useIdentity(c, chainFile, keyFile); !s) return s;
  // OpenSSL's record buffers only while a record is in flight: most connections wait, for a
  // request or for a slow reader, and hold none. Partial writes: a large write waits on the
  // socket with one record pending, not the whole.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return wamp::wsdetail::restrictTls(c);
}

class Server final : public HttpsServer {
 public:
  Server(HttpHandler handler) : handler_(std::move(handler)) {}
  ~Server() override { Close(); }

  kit::Status start(platform::Fd listener, const std::string& chainFile,
                    const std::string& keyFile) {
    if (auto loaded = loadCertificate(ctx_, chainFile, keyFile); !loaded) return loaded;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 ||
        !listening || (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)) {
      return kit::Error("the status site's socket is not a listening TCP socket");
    }
    beast::error_code ec;
    acceptor_.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.get(), ec);
    if (ec) return kit::Error("listen: " + ec.message());
    listener.Release();
    net::co_spawn(io_, acceptLoop(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
    return kit::Ok();
  }

  kit::Status Wait() override {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

  void Close() override {
    finish(kit::Ok());
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void finish(kit::Status result) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(result);
    }
    ended_.notify_all();
  }

  // One accepted connection. `idle` while it waits for its handshake or its next request,
  // since `idleSince`; an evicted connection is closed and no longer counts.
  struct Connection {
    detail::TlsStream* stream;
    bool idle = true;
    std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
    bool evicted = false;
  };
  using Slot = std::list<Connection>::iterator;

  // Makes room for one more connection: ends the one idle longest. False when every
  // connection is busy answering.
  bool makeRoom() {
    if (live_ < kMaxConnections) return true;
    Slot oldest = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->idle && !it->evicted &&
          (oldest == connections_.end() || it->idleSince < oldest->idleSince)) {
        oldest = it;
      }
    }
    if (oldest == connections_.end()) return false;
    oldest->evicted = true;
    --live_;
    oldest->stream->Close();  // its pending read ends with an error; its coroutine then ends
    return true;
  }

  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, kAwait);
      if (ec) {
        if (ec != net::error::operation_aborted) finish(kit::Error("accept: " + ec.message()));
        co_return;
      }
      const int fd =
          ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          net::steady_timer pause(io_, 100ms);  // out of descriptors: let connections end
          co_await pause.async_wait(kAwait);
          continue;
        }
        finish(kit::ErrnoError("accept", errno));
        co_return;
      }
      tcp::socket sock(io_);
      sock.assign(acceptor_.local_endpoint().protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      if (!makeRoom()) continue;  // closed with `sock`
      ++live_;
      net::co_spawn(io_, session(std::move(sock)), net::detached);
    }
  }

  // Writes `res` (its body: `body`, or the file of `answer`) with a time limit per chunk.
  net::awaitable<beast::error_code> send(detail::TlsStream& stream,
                                         http::response<http::buffer_body>& res,
                                         HttpResponse& answer, bool headOnly) {
    const bool fromFile = answer.file.valid();
    res.content_length(fromFile ? answer.fileSize : answer.body.size());
    const std::uint64_t total = fromFile ? answer.fileSize : answer.body.size();
    res.body().data = nullptr;
    res.body().more = !headOnly && total > 0;
    http::response_serializer<http::buffer_body> sr(res);
    stream.ExpiresAfter(kRequestTimeout);
    auto [ec, n] = co_await http::async_write_header(stream, sr, kAwait);
    if (ec || headOnly) co_return ec;

    std::unique_ptr<char[]> chunk;
    std::uint64_t sent = 0;
    while (!sr.is_done()) {
      std::size_t size = 0;
      if (fromFile) {
        if (!chunk) chunk = std::make_unique<char[]>(kChunkBytes);
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, total - sent));
        ssize_t got;
        do {
          got = ::pread(answer.file.get(), chunk.get(), want, static_cast<off_t>(sent));
        } while (got < 0 && errno == EINTR);
        if (want > 0 && got <= 0) co_return http::error::partial_message;  // the file shrank
        size = static_cast<std::size_t>(got);
        res.body().data = chunk.get();
      } else {
        size = answer.body.size();
        res.body().data = answer.body.data();
      }
      sent += size;
      res.body().size = size;
      res.body().more = sent < total;
      stream.ExpiresAfter(kRequestTimeout);
      std::tie(ec, n) = co_await http::async_write(stream, sr, kAwait);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return ec;
    }
    co_return ec;
  }

  // An answer of the server itself (the request could not be handed to the handler).
  static HttpResponse refusal(int status, std::string_view text) {
    return MakeResponse(status, {{"Content-Type", "text/plain; charset=utf-8"}},
                        std::string(text) + "\n");
  }

  net::awaitable<void> session(tcp::socket sock) {
    detail::TlsStream stream(std::move(sock), ctx_.native_handle());
    const Slot slot = connections_.insert(connections_.end(), Connection{&stream});
    stream.ExpiresAfter(kHandshakeTimeout);
    auto [handshake, ignored] = co_await stream.AsyncHandshake(kAwait);
    if (!handshake && !slot->evicted) {
      beast::flat_buffer buffer;
      for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeadBytes);
        parser.body_limit(kMaxBodyBytes);
        slot->idle = true;
        slot->idleSince = std::chrono::steady_clock::now();
        stream.ExpiresAfter(first ? kRequestTimeout : kIdleTimeout);
        auto [readError, read] = co_await http::async_read(stream, buffer, parser, kAwait);
        if (slot->evicted) break;
        slot->idle = false;
        std::optional<HttpResponse> answer;
        bool keepAlive = false;
        unsigned version = 11;
        bool headOnly = false;
        if (readError == http::error::header_limit) {
          answer = refusal(431, "431 request header fields too large");
        } else if (readError == http::error::body_limit) {
          answer = refusal(413, "413 content too large");
        } else if (readError && parser.got_some() && readError != http::error::end_of_stream &&
                   readError != beast::error::timeout &&
                   readError != net::ssl::error::stream_truncated) {
          answer = refusal(400, "400 bad request");
        } else if (readError) {
          break;  // gone, or silent: nothing to answer
        } else {
          const auto& req = parser.get();
          version = req.version();
          keepAlive = req.keep_alive();
          headOnly = req.method() == http::verb::head;
          if (version >= 11 && req.count(http::field::host) != 1) {
            answer = refusal(400, "400 bad request: one Host header needed");
            keepAlive = false;
          } else {
            HttpRequest request{std::string(req.method_string()), std::string(req.target()), {}};
            for (const auto& field : req) {
              request.headers.emplace_back(std::string(field.name_string()),
                                           std::string(field.value()));
            }
            answer = handler_(request);
          }
        }
        http::response<http::buffer_body> res;
        res.version(version);
        res.result(static_cast<unsigned>(answer->status));
        for (auto& [name, value] : answer->headers) res.insert(name, value);
        res.set(http::field::date, HttpDate(std::time(nullptr)));
        res.keep_alive(keepAlive);
        const auto writeError = co_await send(stream, res, *answer, headOnly);
        if (writeError || !keepAlive || slot->evicted) break;
      }
      if (!slot->evicted) {
        stream.ExpiresAfter(kCloseTimeout);
        co_await stream.AsyncShutdown(kAwait);
      }
    }
    if (!slot->evicted) --live_;
    connections_.erase(slot);
  }

  const HttpHandler handler_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<kit::Status> result_;  // guarded by mu_
  // Declared before the I/O context: its streams use it until the context is gone.
  ssl::context ctx_{ssl::context::tls_server};
  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::list<Connection> connections_;  // the I/O thread's, as is live_
  std::size_t live_ = 0;               // connections not evicted
  std::thread thread_;
};

}  // namespace

kit::Result<std::unique_ptr<HttpsServer>> ServeHttps(platform::Fd listener,
                                                     const std::string& certChainFile,
                                                     const std::string& keyFile,
                                                     HttpHandler handler) {
  auto server = std::make_unique<Server>(std::move(handler));
  if (auto started = server->start(std::move(listener), certChainFile, keyFile); !started) {
    return std::move(started).error();
  }
  return std::unique_ptr<HttpsServer>(std::move(server));
}

}  // namespace notifier
