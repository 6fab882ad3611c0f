// The status site's HTTPS server on Boost.Beast. One I/O thread runs every connection as a
// coroutine: the site is small and local, and a single thread needs no strands. Accepted sockets
// are taken with accept4 so that they are close-on-exec from the start (the notifier starts
// browser openers).
#include "status/https.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

// The endpoint's TLS policy and identity loading, so the site and the router's endpoint
// offer the same protocols and ciphers.
kit::Status loadCertificate(ssl::context& ctx, const std::string& chainFile,
                            const std::string& keyFile) {
  SSL_CTX* c = ctx.native_handle();
  if (auto s = wamp::wsdetail::useIdentity(c, chainFile, keyFile); !s) return s;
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
      if (connections_ >= kMaxConnections) continue;  // closed with `sock`
      ++connections_;
      net::co_spawn(io_, session(std::move(sock)), net::detached);
    }
  }

  net::awaitable<void> session(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), ctx_);
    auto& tcpStream = beast::get_lowest_layer(stream);
    tcpStream.expires_after(kHandshakeTimeout);
    auto [handshake] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
    if (!handshake) {
      beast::flat_buffer buffer;
      for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeadBytes);
        parser.body_limit(kMaxBodyBytes);
        tcpStream.expires_after(first ? kRequestTimeout : kIdleTimeout);
        auto [readError, read] = co_await http::async_read(stream, buffer, parser, kAwait);
        if (readError) break;
        const auto& req = parser.get();
        HttpRequest request{std::string(req.method_string()), std::string(req.target()), {}};
        for (const auto& field : req) {
          request.headers.emplace_back(std::string(field.name_string()),
                                       std::string(field.value()));
        }
        HttpResponse answer = handler_(request);
        http::response<http::string_body> res;
        res.version(req.version());
        res.result(static_cast<unsigned>(answer.status));
        for (auto& [name, value] : answer.headers) res.insert(name, value);
        res.keep_alive(req.keep_alive());
        res.body() = std::move(answer.body);
        res.prepare_payload();
        tcpStream.expires_after(kRequestTimeout);
        beast::error_code writeError;
        if (req.method() == http::verb::head) {
          http::response_serializer<http::string_body> head(res);
          std::tie(writeError, std::ignore) =
              co_await http::async_write_header(stream, head, kAwait);
        } else {
          std::tie(writeError, std::ignore) = co_await http::async_write(stream, res, kAwait);
        }
        if (writeError || !res.keep_alive()) break;
      }
      tcpStream.expires_after(kCloseTimeout);
      co_await stream.async_shutdown(kAwait);
    }
    --connections_;
  }

  const HttpHandler handler_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::optional<kit::Status> result_;  // guarded by mu_
  // Declared before the I/O context: its streams use it until the context is gone.
  ssl::context ctx_{ssl::context::tls_server};
  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::size_t connections_ = 0;  // the I/O thread's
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
