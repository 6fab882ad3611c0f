// TLS straight over a non-blocking socket, as a Beast stream: OpenSSL reads and writes the
// socket itself, and the stream waits for readiness with Asio. asio::ssl::stream keeps four
// buffers of 17 KiB per connection for its memory BIOs whether it reads or writes anything; a
// TlsStream holds only OpenSSL's record buffers, and those only while a record is in flight
// (the context's SSL_MODE_RELEASE_BUFFERS). The status site holds up to 256 connections that
// mostly wait, so this is most of its memory. For https.cpp alone.
//
// One deadline covers the operations that follow ExpiresAfter: when it passes, the socket is
// closed and the pending operation ends with beast::error::timeout. Close ends the connection
// at once (pending operations end with net::error::operation_aborted). Not thread-safe: every
// member runs on the connection's executor.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <memory>

namespace notifier::detail {

namespace net = boost::asio;
namespace beast = boost::beast;

class TlsStream {
 public:
  using executor_type = net::any_io_executor;

  TlsStream(net::ip::tcp::socket socket, SSL_CTX* ctx)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), ssl_(SSL_new(ctx)) {
    if (ssl_) SSL_set_fd(ssl_.get(), static_cast<int>(socket_.native_handle()));
  }

  executor_type get_executor() { return socket_.get_executor(); }

  void ExpiresAfter(std::chrono::steady_clock::duration d) {
    timedOut_ = false;
    deadline_.expires_after(d);  // cancels the previous wait
    deadline_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;  // cancelled or re-armed: `this` may be gone, touch nothing
      timedOut_ = true;
      beast::error_code ignored;
      socket_.close(ignored);
    });
  }

  void Close() {
    beast::error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
  }

  template <class Token>
  auto AsyncHandshake(Token&& token) {
    return start(Op<Kind::kHandshake, net::mutable_buffer>{this, {}}, std::forward<Token>(token));
  }

  // Sends the close_notify alert; does not wait for the peer's.
  template <class Token>
  auto AsyncShutdown(Token&& token) {
    return start(Op<Kind::kShutdown, net::mutable_buffer>{this, {}}, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start(Op<Kind::kRead, Buffers>{this, buffers}, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start(Op<Kind::kWrite, Buffers>{this, buffers}, std::forward<Token>(token));
  }

 private:
  enum class Kind { kHandshake, kRead, kWrite, kShutdown };

  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  template <class Op, class Token>
  auto start(Op op, Token&& token) {
    return net::async_compose<Token, void(beast::error_code, std::size_t)>(std::move(op), token,
                                                                           socket_);
  }

  // One OpenSSL call, repeated whenever the socket is ready for what it wants. A result on the
  // first try is handed over through the executor: an operation never completes inside the
  // call that starts it.
  template <Kind kind, class Buffers>
  struct Op {
    TlsStream* s;
    Buffers buffers;
    bool started = false;
    bool done = false;
    beast::error_code result{};
    std::size_t transferred = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}) {
      if (done) return self.complete(result, transferred);
      if (ec) return self.complete(s->timedOut_ ? beast::error::timeout : ec, 0);
      const bool first = !started;
      started = true;
      if (!s->ssl_) return finish(self, first, net::error::no_memory, 0);
      ERR_clear_error();
      std::size_t n = 0;
      int r;
      if constexpr (kind == Kind::kHandshake) {
        r = SSL_accept(s->ssl_.get());
      } else if constexpr (kind == Kind::kShutdown) {
        r = SSL_shutdown(s->ssl_.get()) >= 0 ? 1 : -1;
      } else {
        const net::mutable_buffer into = firstBuffer();
        if (into.size() == 0) return finish(self, first, {}, 0);
        r = kind == Kind::kRead ? SSL_read_ex(s->ssl_.get(), into.data(), into.size(), &n)
                                : SSL_write_ex(s->ssl_.get(), into.data(), into.size(), &n);
      }
      if (r == 1) return finish(self, first, {}, n);
      switch (SSL_get_error(s->ssl_.get(), r)) {
        case SSL_ERROR_WANT_READ:
          return s->socket_.async_wait(net::socket_base::wait_read, std::move(self));
        case SSL_ERROR_WANT_WRITE:
          return s->socket_.async_wait(net::socket_base::wait_write, std::move(self));
        case SSL_ERROR_ZERO_RETURN:
          return finish(self, first, net::error::eof, 0);
        case SSL_ERROR_SYSCALL:
          if (ERR_peek_error() == 0) {
            // The peer went without close_notify, or the socket failed.
            const int err = errno;
            return finish(self, first,
                          err != 0 ? beast::error_code(err, beast::system_category())
                                   : beast::error_code(net::ssl::error::stream_truncated),
                          0);
          }
          [[fallthrough]];
        default:
          return finish(
              self, first,
              beast::error_code(static_cast<int>(ERR_get_error()), net::error::get_ssl_category()),
              0);
      }
    }

    net::mutable_buffer firstBuffer() const {
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        const auto b = *it;
        if (b.size() > 0) return net::mutable_buffer(const_cast<void*>(b.data()), b.size());
      }
      return {};
    }

    template <class Self>
    void finish(Self& self, bool first, beast::error_code ec, std::size_t n) {
      if (!first) return self.complete(ec, n);
      done = true;
      result = ec;
      transferred = n;
      net::post(s->socket_.get_executor(), std::move(self));
    }
  };

  net::ip::tcp::socket socket_;
  net::steady_timer deadline_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool timedOut_ = false;
};

}  // namespace notifier::detail
