// WAMP over secure WebSocket with Boost.Beast and OpenSSL: the only Beast code of
// the project, kept in this one file because a Beast translation unit is costly.
//
// A `Channel` is one TLS WebSocket connection, used by both sides. Its read loop
// always has one async_read pending (pings are answered and pongs seen only while
// a read waits) and hands each decoded message on in order. Its write side is a
// queue of shared `Outgoing` messages, bounded in bytes and count: `send` may be
// called from any thread (the router calls it under its realm lock), never blocks,
// and past the bound marks the channel failed and cuts it on its own executor, so
// a peer that stops reading costs nothing but its own connection. Every way a
// channel ends (close handshake, fault, time-out, overflow, loss) goes through
// `finish`, which runs once and, on the server, detaches the router session.
//
// Server connections run on a strand each over a small thread pool; a dialled
// client runs on a thread of its own.
#include "wamp/websocket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace wamp {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The TLS layer of a connection. Its WebSocket teardown sends close_notify without
// waiting for the peer's: after a WebSocket close nothing more is decrypted, so a
// peer's late data can neither fail the teardown nor hide the reason the stream
// failed the connection for. The TCP side then drains what is still arriving until
// the peer hangs up, so that no unread data turns the close into a reset that
// discards our last frames on the peer's side; the stream's close timer bounds it.
class TlsStream : public beast::ssl_stream<beast::tcp_stream> {
 public:
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
};

template <class Handler>
void closeTls(beast::role_type role, TlsStream& s, Handler&& handler) {
  SSL* ssl = s.native_handle();
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  s.async_shutdown([&s, role, h = std::forward<Handler>(handler)](beast::error_code) mutable {
    websocket::async_teardown(role, beast::get_lowest_layer(s).socket(), std::move(h));
  });
}

// Found by argument-dependent lookup from the WebSocket stream.
template <class Handler>
void async_teardown(beast::role_type role, TlsStream& s, Handler&& handler) {
  closeTls(role, s, std::forward<Handler>(handler));
}

using WsStream = websocket::stream<TlsStream>;

// TLS 1.2 suites with forward secrecy and authenticated encryption only; TLS 1.3
// keeps OpenSSL's defaults, which are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr std::size_t kMaxPemBytes = 1024 * 1024;

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

// Owns a file descriptor.
struct FdCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
using FdOwner = std::unique_ptr<int, FdCloser>;

// Reads a small file through a close-on-exec descriptor.
kit::Result<std::string> readPem(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return kit::ErrnoError(fmt::format("opening {}", path), errno);
  FdOwner fd(new int(raw));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kit::ErrnoError(fmt::format("reading {}", path), errno);
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxPemBytes) {
      return kit::Error(fmt::format("{}: larger than {} bytes", path, kMaxPemBytes));
    }
  }
}

kit::Status restrictTls(ssl::context& ctx) {
  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1) {
    return kit::Error("configuring TLS: " + opensslErrors());
  }
  SSL_CTX_set_options(
      c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  return kit::Ok();
}

// A TCP socket opened close-on-exec, so that no child process inherits it.
kit::Status openCloexec(tcp::socket& sock, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kit::ErrnoError("socket", errno);
  beast::error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return kit::Error("socket: " + ec.message());
  }
  return kit::Ok();
}

// Whether the end of a connection was an ordinary one (a close, or a peer gone
// without TLS close_notify) rather than a fault worth a log line.
bool ordinaryEnd(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

// ---------------------------------------------------------------------------
// One TLS WebSocket connection, either side.

struct ChannelLimits {
  std::size_t maxMessageBytes = 0;
  std::size_t maxQueuedBytes = 0;
  std::size_t maxQueuedMessages = 0;
  std::chrono::milliseconds closeTimeout{};
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `ioOwner` keeps the I/O context and TLS context alive until the stream is gone.
  Channel(std::shared_ptr<void> ioOwner, tcp::socket sock, ssl::context& ctx, ChannelLimits limits,
          Logger& log)
      : ioOwner_(std::move(ioOwner)),
        ws_(beast::tcp_stream(std::move(sock)), ctx),
        closeTimer_(ws_.get_executor()),
        limits_(limits),
        log_(log) {}
  virtual ~Channel() = default;

  // Any thread; never blocks.
  void send(OutgoingPtr m) {
    const std::string& bytes = m->Encoded(ser_);
    bool startWriting = false;
    bool overflow = false;
    {
      std::lock_guard lock(qmu_);
      if (failed_) return;
      if (queue_.size() >= limits_.maxQueuedMessages ||
          queuedBytes_ + bytes.size() > limits_.maxQueuedBytes) {
        failed_ = true;
        overflow = true;
      } else {
        queuedBytes_ += bytes.size();
        queue_.push_back(std::move(m));
        startWriting = !writeActive_;
        writeActive_ = true;
      }
    }
    if (overflow) {
      dispatchToSelf([](Channel& c) {
        std::size_t n, b;
        {
          std::lock_guard lock(c.qmu_);
          n = c.queue_.size();
          b = c.queuedBytes_;
        }
        c.finish(LogLevel::kInfo,
                 fmt::format("outgoing queue full ({} messages, {} bytes): the peer does not "
                             "read fast enough",
                             n, b));
      });
    } else if (startWriting) {
      dispatchToSelf([](Channel& c) { c.writeNext(); });
    }
  }

  // Any thread: closes after the messages queued so far; later sends are dropped.
  void closeAfterQueued(websocket::close_code code, std::string reason) {
    {
      std::lock_guard lock(qmu_);
      failed_ = true;
    }
    dispatchToSelf([code, reason = std::move(reason)](Channel& c) {
      c.requestClose(code, reason, /*flush=*/true);
    });
  }

  // Any thread: cuts the connection at once.
  void abort(std::string why) {
    dispatchToSelf([why = std::move(why)](Channel& c) { c.finish(LogLevel::kInfo, why); });
  }

  const std::string& describe() const { return describe_; }

 protected:
  // A decoded message, in order, on the channel's executor.
  virtual void onMessage(Message m) = 0;
  // The channel has ended (once), on its executor, after the socket is closed.
  virtual void onFinish(const std::string& why) = 0;

  template <class F>
  void dispatchToSelf(F f) {
    {
      std::lock_guard lock(qmu_);
      if (ioStopped_) return;
    }
    net::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  void setSerialization(Serialization s) {
    ser_ = s;
    ws_.text(!IsBinary(s));
    ws_.binary(IsBinary(s));
  }

  void applyStreamOptions() {
    ws_.read_message_max(limits_.maxMessageBytes);
    ws_.auto_fragment(false);
    // Bounds the closes that the stream starts itself (after a protocol error), TLS
    // shutdown included: a peer that never finishes one is cut. Idle time is ours.
    websocket::stream_base::timeout t;
    t.handshake_timeout = limits_.closeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
  }

  void readNext() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (finished_) return;
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        finish(LogLevel::kInfo,
               fmt::format("message larger than {} bytes", limits_.maxMessageBytes));
      } else if (ordinaryEnd(ec)) {
        finish(LogLevel::kDebug, closedText(ec));
      } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
        finish(LogLevel::kInfo, fmt::format("WebSocket protocol error: {}", ec.message()));
      } else {
        finish(LogLevel::kInfo, fmt::format("read failed: {}", ec.message()));
      }
      return;
    }
    if (closing_ || !agreed_) {  // nothing more is taken in once closing
      rbuf_.consume(rbuf_.size());
      readNext();
      return;
    }
    if (ws_.got_text() == IsBinary(ser_)) {
      rbuf_.consume(rbuf_.size());
      failWith(websocket::close_code::unknown_data,
               fmt::format("a {} frame on {}, which travels in {} frames",
                           ws_.got_text() ? "text" : "binary", SubprotocolName(ser_),
                           IsBinary(ser_) ? "binary" : "text"));
      return;
    }
    auto data = rbuf_.cdata();
    auto m = Decode(ser_, std::string_view(static_cast<const char*>(data.data()), data.size()),
                    CodecLimits{.maxBytes = limits_.maxMessageBytes});
    rbuf_.consume(rbuf_.size());
    if (!m.ok()) {
      failWith(websocket::close_code::bad_payload,
               fmt::format("undecodable WAMP message: {}", m.error().text));
      return;
    }
    readNext();  // keep a read pending while the message is handled
    onMessage(std::move(*m));
  }

  // For completion handlers: whether the channel is over, or `ec` ends it now
  // (logged as `what` and the error).
  bool ended(beast::error_code ec, std::string_view what) {
    if (finished_) return true;
    if (!ec) return false;
    finish(ordinaryEnd(ec) ? LogLevel::kDebug : LogLevel::kInfo,
           fmt::format("{}: {}", what, ec.message()));
    return true;
  }

  // A fault of the peer: logged, the queued messages dropped, and a close sent.
  void failWith(websocket::close_code code, const std::string& why) {
    log_.Info(fmt::format("{}: closing: {}", describe_, why));
    requestClose(code, why, /*flush=*/false);
  }

  // On the executor. Starts the closing handshake after the queued messages
  // (flush) or after the write in flight only; the close timer bounds it.
  void requestClose(websocket::close_code code, std::string reason, bool flush) {
    if (finished_ || closing_) return;
    closing_ = true;
    if (!upgraded_) {
      finish(LogLevel::kDebug, reason.empty() ? "closed before the upgrade" : reason);
      return;
    }
    closeReason_ = websocket::close_reason(code, reason.substr(0, 120));
    {
      std::lock_guard lock(qmu_);
      failed_ = true;
      if (!flush) {
        while (queue_.size() > (inFlight_ ? 1u : 0u)) {
          queuedBytes_ -= queue_.back()->Encoded(ser_).size();
          queue_.pop_back();
        }
      }
    }
    closeTimer_.expires_after(limits_.closeTimeout);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->finish(LogLevel::kInfo, "closing handshake timed out");
    });
    maybeStartClose();
  }

  void maybeStartClose() {
    if (!closing_ || closeStarted_ || inFlight_ || pingInFlight_ || finished_) return;
    {
      std::lock_guard lock(qmu_);
      if (!queue_.empty()) return;
    }
    closeStarted_ = true;
    ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code ec) {
      // The pending read sees the peer's answer; without one, this ends the channel.
      if (ec) self->finish(LogLevel::kDebug, closedText(ec));
    });
  }

  void writeNext() {
    if (finished_ || inFlight_) return;
    OutgoingPtr m;
    {
      std::lock_guard lock(qmu_);
      if (queue_.empty()) {
        writeActive_ = false;
      } else {
        m = queue_.front();
      }
    }
    if (!m) {
      maybeStartClose();
      return;
    }
    inFlight_ = true;
    const std::string& bytes = m->Encoded(ser_);
    ws_.async_write(net::buffer(bytes),
                    [self = shared_from_this(), m](beast::error_code ec, std::size_t) {
                      self->onWrite(ec, *m);
                    });
  }

  void onWrite(beast::error_code ec, const Outgoing& m) {
    inFlight_ = false;
    if (finished_) return;
    {
      std::lock_guard lock(qmu_);
      queuedBytes_ -= queue_.front()->Encoded(ser_).size();
      queue_.pop_front();
    }
    if (ec) {
      finish(ordinaryEnd(ec) ? LogLevel::kDebug : LogLevel::kInfo,
             fmt::format("write failed: {}", ec.message()));
      return;
    }
    // An ABORT ends the session attempt; the connection goes with it.
    if (TypeOf(m.message()) == MessageType::kAbort) {
      requestClose(websocket::close_code::normal, "", /*flush=*/true);
    }
    writeNext();
  }

  // Ends the channel once: logs why, closes the socket, cancels the timers.
  void finish(LogLevel level, const std::string& why) {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard lock(qmu_);
      failed_ = true;
      if (!inFlight_) {
        queue_.clear();
        queuedBytes_ = 0;
      }
    }
    log_.Log(level, fmt::format("{}: connection ended: {}", describe_, why));
    closeTimer_.cancel();
    // The stream's own close timer stays armed when its operations end by a cut.
    websocket::stream_base::timeout off;
    off.handshake_timeout = websocket::stream_base::none();
    off.idle_timeout = websocket::stream_base::none();
    ws_.set_option(off);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    onFinish(why);
  }

  static std::string closedText(const beast::error_code& ec) {
    if (ec == websocket::error::closed || ec == net::error::operation_aborted) return "closed";
    if (ec == ssl::error::stream_truncated || ec == net::error::eof) return "peer went away";
    return ec.message();
  }

  std::shared_ptr<void> ioOwner_;  // first: destroyed after everything below

  // Strand-only state.
  WsStream ws_;
  beast::flat_buffer rbuf_;
  net::steady_timer closeTimer_;
  ChannelLimits limits_;
  Logger& log_;
  std::string describe_;
  Serialization ser_ = Serialization::kJson;
  bool agreed_ = false;  // a subprotocol was agreed: messages are decoded
  bool upgraded_ = false;
  bool closing_ = false;
  bool closeStarted_ = false;
  bool inFlight_ = false;
  bool pingInFlight_ = false;
  bool finished_ = false;
  websocket::close_reason closeReason_;

  // Shared with senders on other threads.
  std::mutex qmu_;
  std::deque<OutgoingPtr> queue_;
  std::size_t queuedBytes_ = 0;
  bool writeActive_ = false;  // a writeNext is posted or writing
  bool failed_ = false;       // no more sends are taken
  bool ioStopped_ = false;    // the executor runs no more handlers (client thread ended)
};

// ---------------------------------------------------------------------------
// Server.

class ServerImpl;

class ServerConn final : public Channel {
 public:
  ServerConn(ServerImpl& server, tcp::socket sock, std::uint64_t id, std::string remote);
  void start();

 private:
  class PeerProxy;

  void onTls(beast::error_code ec);
  void onRequest(beast::error_code ec);
  void refuse(http::status status, std::string body);
  void onAccepted(beast::error_code ec, std::optional<Serialization> ser, std::string offered);
  void schedulePing();
  void onMessage(Message m) override;
  void onFinish(const std::string& why) override;

  ServerImpl& server_;
  const std::uint64_t id_;
  net::steady_timer phaseTimer_;  // handshake deadline, then the HELLO deadline
  net::steady_timer pingTimer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::request<http::empty_body> req_;  // read by async_accept until it completes
  std::shared_ptr<http::response<http::string_body>> refusal_;
  std::shared_ptr<RouterSession> session_;
  bool gotFirst_ = false;
  int unansweredPings_ = 0;
};

// The router's handle on a connection: a weak tie, so that the router never keeps
// a connection (and its I/O objects) alive.
class ServerConn::PeerProxy final : public Peer {
 public:
  PeerProxy(std::weak_ptr<ServerConn> conn, std::string describe)
      : conn_(std::move(conn)), describe_(std::move(describe)) {}
  void Send(OutgoingPtr m) override {
    if (auto c = conn_.lock()) c->send(std::move(m));
  }
  void Close() override {
    if (auto c = conn_.lock()) c->closeAfterQueued(websocket::close_code::normal, "");
  }
  std::string Describe() const override { return describe_; }

 private:
  std::weak_ptr<ServerConn> conn_;
  std::string describe_;
};

class ServerImpl final : public WebSocketServer {
 public:
  ServerImpl(Router& router, ListenOptions options, Logger& log)
      : router_(router),
        options_(std::move(options)),
        log_(log),
        ctx_(ssl::context::tls_server),
        work_(net::make_work_guard(ioc_)) {}

  ~ServerImpl() override { Close(); }

  kit::Status init() {
    if (auto s = restrictTls(ctx_); !s) return s;
    auto chain = readPem(options_.certChainFile);
    if (!chain) return chain.error();
    auto key = readPem(options_.keyFile);
    if (!key) return key.error();
    beast::error_code ec;
    ctx_.use_certificate_chain(net::buffer(*chain), ec);
    if (ec) {
      return kit::Error(
          fmt::format("certificate chain {}: {}", options_.certChainFile, ec.message()));
    }
    ctx_.use_private_key(net::buffer(*key), ssl::context::pem, ec);
    if (ec) return kit::Error(fmt::format("private key {}: {}", options_.keyFile, ec.message()));
    if (SSL_CTX_check_private_key(ctx_.native_handle()) != 1) {
      return kit::Error(fmt::format("private key {} does not match certificate {}",
                                    options_.keyFile, options_.certChainFile));
    }
    if (auto s = bindAll(); !s) return s;
    for (std::size_t i = 0; i < acceptors_.size(); ++i) waitAccept(i);
    std::size_t n = std::max<std::size_t>(1, options_.threads);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    std::string where;
    for (auto& a : acceptors_) {
      where += (where.empty() ? "" : ", ") + endpointText(a.local_endpoint());
    }
    log_.Info(fmt::format("secure WebSocket endpoint listening on {}", where));
    return kit::Ok();
  }

  std::uint16_t Port() const override { return port_; }

  void Close() override {
    std::lock_guard closing(closeMu_);
    if (stopped_) return;
    stopped_ = true;
    if (threads_.empty()) {  // never started
      acceptors_.clear();
      return;
    }
    std::vector<std::weak_ptr<ServerConn>> conns;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, c] : conns_) conns.push_back(c);
    }
    std::promise<void> acceptorsClosed;
    net::post(acceptorStrand_, [&] {
      for (auto& a : acceptors_) {
        beast::error_code ignored;
        a.close(ignored);
      }
      acceptorsClosed.set_value();
    });
    acceptorsClosed.get_future().wait();
    for (auto& w : conns) {
      if (auto c = w.lock()) {
        c->closeAfterQueued(websocket::close_code::going_away, "server shutting down");
      }
    }
    // Each connection ends within its close time-out; cut any that has not by then.
    std::unique_lock lock(mu_);
    if (!ended_.wait_for(lock, options_.closeTimeout + 1s, [&] { return conns_.empty(); })) {
      for (auto& [id, w] : conns_) {
        if (auto c = w.lock()) c->abort("server shutting down");
      }
      ended_.wait(lock, [&] { return conns_.empty(); });
    }
    lock.unlock();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Called by a connection when it has ended.
  void ended(std::uint64_t id) {
    std::lock_guard lock(mu_);
    conns_.erase(id);
    ended_.notify_all();
  }

  Router& router() { return router_; }
  const ListenOptions& options() const { return options_; }
  Logger& log() { return log_; }
  ssl::context& ctx() { return ctx_; }

 private:
  kit::Status bindAll() {
    tcp::resolver resolver(ioc_);
    beast::error_code ec;
    auto results = resolver.resolve(options_.host, "0", ec);
    if (ec) return kit::Error(fmt::format("resolving {}: {}", options_.host, ec.message()));
    std::vector<tcp::endpoint> addrs;
    for (const auto& r : results) {
      auto ep = r.endpoint();
      if (std::find(addrs.begin(), addrs.end(), ep) == addrs.end()) addrs.push_back(ep);
    }
    // With port 0 the first address picks a free port that the others then share;
    // when another program holds it on a later address, start over.
    for (int attempt = 0;; ++attempt) {
      auto s = bindEach(addrs);
      if (s.ok()) return s;
      acceptors_.clear();
      if (options_.port != 0 || attempt >= 8) return s;
    }
  }

  kit::Status bindEach(const std::vector<tcp::endpoint>& addrs) {
    std::uint16_t port = options_.port;
    std::string skipped;
    for (auto ep : addrs) {
      ep.port(port);
      tcp::acceptor a(acceptorStrand_);
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        skipped += fmt::format(" {} ({})", ep.address().to_string(), std::strerror(errno));
        continue;
      }
      beast::error_code ec;
      a.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return kit::Error(fmt::format("listening on {}: {}", endpointText(ep), ec.message()));
      }
      a.set_option(net::socket_base::reuse_address(true), ec);
      if (ep.address().is_v6()) a.set_option(net::ip::v6_only(true), ec);
      a.bind(ep, ec);
      if (ec == boost::system::errc::address_not_available) {
        skipped += fmt::format(" {} ({})", ep.address().to_string(), ec.message());
        continue;
      }
      if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
      if (ec) return kit::Error(fmt::format("listening on {}: {}", endpointText(ep), ec.message()));
      port = a.local_endpoint().port();
      acceptors_.push_back(std::move(a));
    }
    if (acceptors_.empty()) {
      return kit::Error(
          fmt::format("listening on {}: no usable address:{}", options_.host, skipped));
    }
    if (!skipped.empty()) log_.Info(fmt::format("not listening on{}", skipped));
    port_ = port;
    return kit::Ok();
  }

  // accept4 rather than the acceptor's own accept: the socket is close-on-exec from the start.
  void waitAccept(std::size_t i) {
    acceptors_[i].async_wait(tcp::acceptor::wait_read,
                             [this, i](beast::error_code ec) { onReadable(i, ec); });
  }

  void onReadable(std::size_t i, beast::error_code ec) {
    if (ec) return;  // closed
    auto& a = acceptors_[i];
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(a.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        log_.Info(fmt::format("accepting a connection: {}", std::strerror(err)));
        // Out of descriptors: wait a little rather than spin on the ready listener.
        auto t = std::make_shared<net::steady_timer>(acceptorStrand_, 100ms);
        t->async_wait([this, i, t](beast::error_code) { waitAccept(i); });
        return;
      }
      waitAccept(i);
      return;
    }
    waitAccept(i);
    tcp::socket sock(net::make_strand(ioc_));
    auto protocol = a.local_endpoint().protocol();
    sock.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto remoteEp = sock.remote_endpoint(ec);
    std::string remote = ec ? "unknown peer" : endpointText(remoteEp);
    std::shared_ptr<ServerConn> conn;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (conns_.size() >= options_.maxConnections) {
        log_.Info(
            fmt::format("refusing connection from {}: {} connections open", remote, conns_.size()));
        return;
      }
      std::uint64_t id = ++nextId_;
      conn = std::make_shared<ServerConn>(*this, std::move(sock), id, remote);
      conns_.emplace(id, conn);
    }
    conn->start();
  }

  Router& router_;
  const ListenOptions options_;
  Logger& log_;
  ssl::context ctx_;  // declared before the I/O context: streams refer to it until the end
  net::io_context ioc_;
  net::strand<net::io_context::executor_type> acceptorStrand_{net::make_strand(ioc_)};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<tcp::acceptor> acceptors_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable ended_;
  std::map<std::uint64_t, std::weak_ptr<ServerConn>> conns_;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;

  std::mutex closeMu_;
  bool stopped_ = false;
};

ChannelLimits serverLimits(const ListenOptions& o) {
  return {o.maxMessageBytes, o.maxQueuedBytes, o.maxQueuedMessages, o.closeTimeout};
}

ServerConn::ServerConn(ServerImpl& server, tcp::socket sock, std::uint64_t id, std::string remote)
    : Channel(nullptr, std::move(sock), server.ctx(), serverLimits(server.options()), server.log()),
      server_(server),
      id_(id),
      phaseTimer_(ws_.get_executor()),
      pingTimer_(ws_.get_executor()) {
  describe_ = "wss " + remote;
}

void ServerConn::start() {
  net::dispatch(ws_.get_executor(),
                [self = std::static_pointer_cast<ServerConn>(shared_from_this())] {
                  self->phaseTimer_.expires_after(self->server_.options().handshakeTimeout);
                  self->phaseTimer_.async_wait([self](beast::error_code ec) {
                    if (!ec && !self->upgraded_)
                      self->finish(LogLevel::kInfo, "handshake timed out");
                  });
                  self->ws_.next_layer().async_handshake(
                      ssl::stream_base::server, [self](beast::error_code ec) { self->onTls(ec); });
                });
}

void ServerConn::onTls(beast::error_code ec) {
  if (ended(ec, "TLS handshake failed")) return;
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(0);
  http::async_read(ws_.next_layer(), rbuf_, *parser_,
                   [self = std::static_pointer_cast<ServerConn>(shared_from_this())](
                       beast::error_code ec, std::size_t) { self->onRequest(ec); });
}

// Splits "a, b,c" header lists and returns the first subprotocol we speak.
std::optional<Serialization> pickSubprotocol(const http::request<http::empty_body>& req,
                                             std::string& offered) {
  std::optional<Serialization> pick;
  auto range = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view token = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
        token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (token.empty()) continue;
      if (!offered.empty()) offered += ", ";
      offered += token;
      if (!pick) pick = SerializationFromSubprotocol(token);
    }
  }
  return pick;
}

void ServerConn::onRequest(beast::error_code ec) {
  if (ended(ec, "reading the upgrade request")) return;
  req_ = parser_->release();
  parser_.reset();
  const auto& req = req_;
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) {
    origin = std::string_view(it->value().data(), it->value().size());
  }
  const auto& check = server_.options().checkOrigin;
  if (origin && (!check || !check(origin))) {
    log_.Info(fmt::format("{}: refused upgrade: origin \"{}\" not allowed", describe_,
                          origin->substr(0, 200)));
    refuse(http::status::forbidden, "Origin not allowed\n");
    return;
  }
  if (!websocket::is_upgrade(req)) {
    log_.Info(fmt::format("{}: refused request: not a WebSocket upgrade", describe_));
    refuse(http::status::upgrade_required, "This endpoint serves WebSocket upgrades only\n");
    return;
  }
  std::string offered;
  auto ser = pickSubprotocol(req, offered);
  std::string name = ser ? std::string(SubprotocolName(*ser)) : std::string();
  ws_.set_option(websocket::stream_base::decorator([name](websocket::response_type& res) {
    res.set(http::field::server, "brevane");
    if (!name.empty()) res.set(http::field::sec_websocket_protocol, name);
  }));
  websocket::permessage_deflate pmd;
  pmd.server_enable = server_.options().compression;
  ws_.set_option(pmd);
  applyStreamOptions();
  ws_.async_accept(req, [self = std::static_pointer_cast<ServerConn>(shared_from_this()), ser,
                         offered](beast::error_code ec) { self->onAccepted(ec, ser, offered); });
}

void ServerConn::refuse(http::status status, std::string body) {
  refusal_ = std::make_shared<http::response<http::string_body>>(status, 11);
  refusal_->set(http::field::server, "brevane");
  refusal_->set(http::field::content_type, "text/plain");
  refusal_->keep_alive(false);
  refusal_->body() = std::move(body);
  refusal_->prepare_payload();
  http::async_write(
      ws_.next_layer(), *refusal_,
      [self = std::static_pointer_cast<ServerConn>(shared_from_this())](beast::error_code,
                                                                        std::size_t) {
        closeTls(beast::role_type::server, self->ws_.next_layer(),
                 [self](beast::error_code) { self->finish(LogLevel::kDebug, "upgrade refused"); });
      });
}

void ServerConn::onAccepted(beast::error_code ec, std::optional<Serialization> ser,
                            std::string offered) {
  if (ended(ec, "WebSocket upgrade failed")) return;
  upgraded_ = true;
  phaseTimer_.cancel();
  if (!ser) {
    readNext();
    failWith(websocket::close_code::protocol_error,
             offered.empty() ? "no WAMP subprotocol offered"
                             : fmt::format("no supported WAMP subprotocol among \"{}\"",
                                           offered.substr(0, 200)));
    return;
  }
  setSerialization(*ser);
  agreed_ = true;
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) unansweredPings_ = 0;
  });
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  session_ = server_.router().Attach(std::make_shared<PeerProxy>(self, describe_),
                                     Router::Origin::kRemote);
  log_.Debug(fmt::format("{}: connected with {}", describe_, SubprotocolName(*ser)));
  phaseTimer_.expires_after(server_.options().helloTimeout);
  phaseTimer_.async_wait([self](beast::error_code ec) {
    if (ec || self->gotFirst_ || self->finished_) return;
    self->failWith(
        websocket::close_code::policy_error,
        fmt::format("no HELLO within {} ms", self->server_.options().helloTimeout.count()));
  });
  schedulePing();
  readNext();
}

void ServerConn::schedulePing() {
  pingTimer_.expires_after(server_.options().pingInterval);
  pingTimer_.async_wait(
      [self = std::static_pointer_cast<ServerConn>(shared_from_this())](beast::error_code ec) {
        if (ec || self->finished_ || self->closing_) return;
        if (self->unansweredPings_ >= 2) {
          self->finish(LogLevel::kInfo, "two keep-alive pings left unanswered");
          return;
        }
        // A ping still stuck behind unread data counts as unanswered all the same.
        ++self->unansweredPings_;
        if (!self->pingInFlight_) {
          self->pingInFlight_ = true;
          self->ws_.async_ping(websocket::ping_data("keepalive"), [self](beast::error_code) {
            self->pingInFlight_ = false;
            self->maybeStartClose();
          });
        }
        self->schedulePing();
      });
}

void ServerConn::onMessage(Message m) {
  if (!gotFirst_) {
    gotFirst_ = true;
    phaseTimer_.cancel();
  }
  session_->Receive(std::move(m));
}

void ServerConn::onFinish(const std::string&) {
  phaseTimer_.cancel();
  pingTimer_.cancel();
  if (session_) {
    session_->Detach();
    session_.reset();
  }
  server_.ended(id_);
}

// ---------------------------------------------------------------------------
// Client.

struct ParsedUrl {
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string target;
  std::string hostHeader;
};

kit::Result<ParsedUrl> parseWssUrl(std::string_view url) {
  constexpr std::string_view kScheme = "wss://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return kit::Error(fmt::format("URL \"{}\": only wss:// URLs are supported", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  ParsedUrl u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host, port = "443";
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return kit::Error(fmt::format("URL \"{}\": bad host", url));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return kit::Error(fmt::format("URL \"{}\": bad port", url));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return kit::Error(fmt::format("URL \"{}\": no host", url));
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(std::string(port)) > 65535) {
    return kit::Error(fmt::format("URL \"{}\": bad port", url));
  }
  u.host = std::string(host);
  u.port = std::string(port);
  u.hostHeader = std::string(authority);
  return u;
}

class ClientConn;

// The client's link: the handle that the Client holds. Dropping it closes the
// connection and waits for the connection's thread.
class ClientLinkImpl final : public ClientLink {
 public:
  ClientLinkImpl(std::shared_ptr<ClientConn> conn, std::thread thread)
      : conn_(std::move(conn)), thread_(std::move(thread)) {}
  ~ClientLinkImpl() override;
  void Send(Message m) override;
  void Close() override;

 private:
  std::shared_ptr<ClientConn> conn_;
  std::thread thread_;
};

struct ClientIo {
  net::io_context ioc{1};
  ssl::context ctx{ssl::context::tls_client};
};

class ClientConn final : public Channel {
 public:
  ClientConn(std::shared_ptr<ClientIo> io, const DialOptions& o, ParsedUrl url)
      : Channel(io, tcp::socket(io->ioc), io->ctx,
                ChannelLimits{o.maxMessageBytes, o.maxQueuedBytes,
                              std::numeric_limits<std::size_t>::max(), 2s},
                o.client.log ? *o.client.log : ConsoleLogger()),
        io_(io.get()),
        url_(std::move(url)),
        connectTimeout_(o.connectTimeout),
        resolver_(io_->ioc),
        connectTimer_(io_->ioc) {
    describe_ = fmt::format("wss client of {}", url_.hostHeader);
    setSerialization(o.serialization);
  }

  // The client that receives the messages. Held by plain pointer: the client talks
  // to the router while it is being destroyed (its GOODBYE), and detaches itself
  // through the link's Close before it goes away.
  void setClient(Client* c) {
    std::lock_guard lock(clientMu_);
    client_ = c;
  }
  // After this returns no callback into the client runs or will run.
  void detachClient() {
    std::lock_guard lock(clientMu_);
    client_ = nullptr;
  }

  // Runs the I/O until the connection has ended; on the connection's own thread.
  void run() {
    io_->ioc.run();
    {
      std::lock_guard lock(qmu_);
      ioStopped_ = true;
    }
    io_->ioc.restart();
    io_->ioc.poll();  // handlers posted just before the stop; they find the channel finished
  }

  std::future<kit::Status> connect() {
    auto f = connected_.get_future();
    dispatchToSelf([](Channel& c) { static_cast<ClientConn&>(c).startConnect(); });
    return f;
  }

 private:
  void startConnect() {
    connectTimer_.expires_after(connectTimeout_);
    connectTimer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec && !self->upgraded_) self->finish(LogLevel::kInfo, "connecting timed out");
    });
    resolver_.async_resolve(url_.host, url_.port,
                            [self = self()](beast::error_code ec, tcp::resolver::results_type r) {
                              if (self->ended(ec, fmt::format("resolving {}", self->url_.host)))
                                return;
                              for (const auto& e : r) self->endpoints_.push_back(e.endpoint());
                              self->connectNext(0, {});
                            });
  }

  void connectNext(std::size_t i, std::string lastError) {
    if (i >= endpoints_.size()) {
      finish(LogLevel::kInfo, fmt::format("connecting to {}: {}", url_.hostHeader, lastError));
      return;
    }
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    sock.close(ignored);
    if (auto s = openCloexec(sock, endpoints_[i].protocol()); !s) {
      connectNext(i + 1, s.error().text);
      return;
    }
    sock.async_connect(endpoints_[i], [self = self(), i](beast::error_code ec) {
      if (self->finished_) return;
      if (ec) {
        self->connectNext(i + 1, ec.message());
        return;
      }
      self->onConnected();
    });
  }

  void onConnected() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    SSL* ssl = ws_.next_layer().native_handle();
    net::ip::make_address(url_.host, ec);
    if (ec && SSL_set_tlsext_host_name(ssl, url_.host.c_str()) != 1) {  // SNI for names only
      finish(LogLevel::kInfo, "setting the TLS server name: " + opensslErrors());
      return;
    }
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification(url_.host));
    ws_.next_layer().async_handshake(
        ssl::stream_base::client, [self = self()](beast::error_code ec) {
          if (self->ended(ec, fmt::format("TLS handshake with {}", self->url_.hostHeader))) {
            return;
          }
          self->upgrade();
        });
  }

  void upgrade() {
    std::string name(SubprotocolName(ser_));
    ws_.set_option(websocket::stream_base::decorator([name](websocket::request_type& req) {
      req.set(http::field::user_agent, "brevane");
      req.set(http::field::sec_websocket_protocol, name);
    }));
    applyStreamOptions();
    ws_.async_handshake(
        response_, url_.hostHeader, url_.target, [self = self(), name](beast::error_code ec) {
          if (self->ended(ec, fmt::format("WebSocket upgrade at {}", self->url_.hostHeader))) {
            return;
          }
          self->upgraded_ = true;
          auto it = self->response_.find(http::field::sec_websocket_protocol);
          if (it == self->response_.end() || it->value() != name) {
            self->reportConnect(kit::Error(fmt::format(
                "{} agreed on no WAMP subprotocol (asked for {})", self->url_.hostHeader, name)));
            self->requestClose(websocket::close_code::protocol_error, "no subprotocol", false);
            self->readNext();
            return;
          }
          self->connectTimer_.cancel();
          self->agreed_ = true;
          self->reportConnect(kit::Ok());
          self->readNext();
        });
  }

  void onMessage(Message m) override {
    std::lock_guard lock(clientMu_);
    if (client_) client_->Deliver(std::move(m));
  }

  void onFinish(const std::string& why) override {
    connectTimer_.cancel();
    resolver_.cancel();
    reportConnect(kit::Error(why));
    std::lock_guard lock(clientMu_);
    if (client_) client_->ConnectionLost(why);
  }

  void reportConnect(kit::Status s) {
    if (reported_) return;
    reported_ = true;
    connected_.set_value(std::move(s));
  }

  std::shared_ptr<ClientConn> self() {
    return std::static_pointer_cast<ClientConn>(shared_from_this());
  }

  ClientIo* io_;  // owned through Channel::ioOwner_
  ParsedUrl url_;
  std::chrono::milliseconds connectTimeout_;
  tcp::resolver resolver_;
  net::steady_timer connectTimer_;
  std::vector<tcp::endpoint> endpoints_;
  websocket::response_type response_;
  std::promise<kit::Status> connected_;
  bool reported_ = false;
  // Recursive: a callback of the client may close the link on this very thread.
  std::recursive_mutex clientMu_;
  Client* client_ = nullptr;

  friend class ClientLinkImpl;
};

ClientLinkImpl::~ClientLinkImpl() {
  conn_->detachClient();
  conn_->closeAfterQueued(websocket::close_code::normal, "");
  // The last reference may be dropped on the connection's own thread (from a
  // callback of the client): that thread then ends by itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void ClientLinkImpl::Send(Message m) {
  conn_->send(MakeOutgoing(std::move(m)));
}

void ClientLinkImpl::Close() {
  conn_->detachClient();
  conn_->closeAfterQueued(websocket::close_code::normal, "");
}

}  // namespace

kit::Result<std::unique_ptr<WebSocketServer>> Listen(Router& router, ListenOptions options,
                                                     Logger& log) {
  auto server = std::make_unique<ServerImpl>(router, std::move(options), log);
  if (auto s = server->init(); !s) return std::move(s).error();
  return std::unique_ptr<WebSocketServer>(std::move(server));
}

kit::Result<std::shared_ptr<Client>> Dial(DialOptions options) {
  auto url = parseWssUrl(options.url);
  if (!url) return url.error();
  auto io = std::make_shared<ClientIo>();
  if (auto s = restrictTls(io->ctx); !s) return std::move(s).error();
  auto roots = readPem(options.rootCertFile);
  if (!roots) return roots.error();
  beast::error_code ec;
  io->ctx.add_certificate_authority(net::buffer(*roots), ec);
  if (ec) {
    return kit::Error(fmt::format("root certificate {}: {}", options.rootCertFile, ec.message()));
  }
  auto conn = std::make_shared<ClientConn>(io, options, std::move(*url));
  auto client = Client::Create(options.client);
  conn->setClient(client.get());
  auto connected = conn->connect();
  std::thread thread([conn] { conn->run(); });
  auto link = std::make_shared<ClientLinkImpl>(conn, std::move(thread));
  if (auto s = connected.get(); !s) return std::move(s).error();
  if (auto s = client->Join(link); !s) {
    client->Close();
    return std::move(s).error();
  }
  return client;
}

}  // namespace wamp
