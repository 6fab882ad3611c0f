// Internals of the secure WebSocket transport, shared by the endpoint
// (websocket_server.cpp) and the dialer (websocket_client.cpp): the TLS stream and
// `Channel`, the one TLS WebSocket connection that both sides are.
//
// This header pulls in Beast and Asio SSL, which cost minutes and gigabytes per
// translation unit: only the websocket_*.cpp files include it. Each of them
// instantiates a different part of Beast, so that they compile side by side.
//
// A `Channel`'s read loop always has one async_read pending (pings are answered and
// pongs seen only while a read waits) and hands each decoded message on in order.
// Its write side is a queue of shared `Outgoing` messages, bounded in bytes and
// count: `send` may be called from any thread (the router calls it under its realm
// lock), never blocks, and past the bound marks the channel failed and cuts it on
// its own executor, so a peer that stops reading costs nothing but its own
// connection. Every way a channel ends (close handshake, fault, time-out, overflow,
// loss) goes through `finish`, which runs once.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sync/error.h"
#include "wamp/backlog.h"
#include "wamp/codec.h"
#include "wamp/logger.h"
#include "wamp/message.h"
#include "wamp/peer.h"

namespace wamp::wsdetail {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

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

// A TCP socket opened close-on-exec, so that no child process inherits it.
kit::Status openCloexec(tcp::socket& sock, const tcp& protocol);

// "a.b.c.d:port" or "[v6]:port".
std::string endpointText(const tcp::endpoint& ep);

// Text from a peer, fit for a log line: at most `max` bytes, valid UTF-8, control
// characters written as \xNN.
std::string printable(std::string_view text, std::size_t max = 200);

// Runs `ioc` until it is out of work. A handler that throws costs a log record,
// never the process: the faults of routing and encoding are caught nearer their
// connection (see Channel), and this is the last line behind them.
void runGuarded(net::io_context& ioc, Logger& log);

// Whether the end of a connection was an ordinary one (a close, or a peer gone
// without TLS close_notify) rather than a fault worth a log line.
bool ordinaryEnd(const beast::error_code& ec);

struct ChannelLimits {
  std::size_t maxMessageBytes = 0;
  std::size_t maxQueuedBytes = 0;
  std::size_t maxQueuedMessages = 0;
  std::chrono::milliseconds closeTimeout{};
};

// One TLS WebSocket connection, either side. Apart from the three thread-safe
// operations below, everything runs on the channel's executor (its strand).
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `ioOwner` keeps the I/O context and TLS context alive until the stream is gone.
  Channel(std::shared_ptr<void> ioOwner, tcp::socket sock, ssl::context& ctx, ChannelLimits limits,
          Logger& log);
  virtual ~Channel() = default;

  // Any thread; never blocks.
  void send(OutgoingPtr m);
  // Any thread: closes after the messages queued so far; later sends are dropped.
  void closeAfterQueued(websocket::close_code code, std::string reason);
  // Any thread: cuts the connection at once.
  void abort(std::string why);

  const std::string& describe() const { return describe_; }

 protected:
  // A decoded message, in order, on the channel's executor.
  virtual void onMessage(Message m) = 0;
  // The channel has ended (once), on its executor, after the socket is closed.
  virtual void onFinish(const std::string& why) = 0;
  // Writes the line that says why the channel ended.
  virtual void logEnd(LogLevel level, const std::string& line) { log_.Log(level, line); }

  template <class F>
  void dispatchToSelf(F f) {
    {
      std::lock_guard lock(qmu_);
      if (ioStopped_) return;
    }
    net::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  void setSerialization(Serialization s);
  void applyStreamOptions();
  void readNext();
  void onRead(beast::error_code ec);
  // Takes no further message from the peer until `until` has caught up (a receiver
  // that must not lose events is behind): a read that completes meanwhile is kept
  // whole in the buffer and handled on resumption, and no new read is started, so
  // TCP slows the peer down.
  void holdReading(std::shared_ptr<Backlog> until);
  void resumeReading();
  // Hands a message on; a fault in what handles it (routing, on this I/O thread)
  // ends this connection only.
  void deliver(Message m);
  // A fault of ours while serving this connection: logged, and the connection
  // closed as an internal error.
  void internalFault(std::string_view what);

  // For completion handlers: whether the channel is over, or `ec` ends it now
  // (logged as `what` and the error).
  bool ended(beast::error_code ec, std::string_view what);
  // A fault of the peer: logged with `detail`, the queued messages dropped, and a
  // close sent. The close carries `reason`, which is our own text: never the peer's
  // bytes, which need not even be UTF-8.
  void failWith(websocket::close_code code, std::string_view reason, std::string_view detail = {});
  // Starts the closing handshake after the queued messages (flush) or after the
  // write in flight only; the close timer bounds it.
  void requestClose(websocket::close_code code, std::string reason, bool flush);
  void maybeStartClose();
  void writeNext();
  void onWrite(beast::error_code ec, const Outgoing& m);
  // Ends the channel for a full outgoing queue.
  void overflowed();
  // A message for this peer could not be encoded: it would be lost, so the
  // connection ends as an internal fault.
  void lostMessage(const std::string& why);
  // Counts the bytes of deferred messages that have been encoded since, checks the
  // bound, and goes on writing.
  void countEncoded();
  // Ends the channel once: logs why, closes the socket, cancels the timers.
  void finish(LogLevel level, const std::string& why);

  static std::string closedText(const beast::error_code& ec);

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
  bool held_ = false;     // holdReading: no message is handled until resumed
  bool stalled_ = false;  // a message waits in rbuf_ for the resumption
  websocket::close_reason closeReason_;

  // Shared with senders on other threads.
  struct Queued {
    OutgoingPtr m;
    std::size_t bytes = 0;  // counted in queuedBytes_; 0 while a deferred one is not encoded
  };
  std::mutex qmu_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t uncounted_ = 0;  // deferred messages queued whose bytes are not counted yet
  bool writeActive_ = false;   // a writeNext is posted or writing
  bool failed_ = false;        // no more sends are taken
  bool ioStopped_ = false;     // the executor runs no more handlers (client thread ended)
};

}  // namespace wamp::wsdetail
