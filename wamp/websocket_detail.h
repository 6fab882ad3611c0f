// Internals of the secure WebSocket transport, shared by the endpoint
// (websocket_server.cpp) and the dialer (websocket_client.cpp): the TLS stream and
// `Channel`, the one TLS WebSocket connection that both sides are.
//
// This header pulls in Beast and Asio SSL, which cost minutes and gigabytes per
// translation unit: only the websocket_*.cpp files include it. Each of them
// instantiates a different part of Beast, so that they compile side by side.
//
// Each channel runs on one I/O thread (its context has that one thread), so
// whatever runs there needs no lock. Beast reads: the upgrade, every incoming
// message (with its inflation), control frames and the closing handshake. Data
// frames are written here, not by Beast: a message's frame payload, compressed or
// not, is made once and shared by every peer that agreed the same parameters
// (see Outgoing and websocket_deflate.h), and the messages waiting for one peer go
// out together, framed one after the other in one TLS write. Beast's own writes
// (the upgrade response, pings, pongs, closes) and ours take turns in TlsStream.
//
// A `Channel`'s read loop has one async_read pending (pings are answered and pongs
// seen only while a read waits), except while the connection is held: a large
// message is decoded and routed on a worker thread, and nothing more is read from
// that peer until it is done (so that each connection has at most one there), and a
// connection that publishes to a receiver that must not lose events is not read
// while that receiver is behind. Each decoded message is handed on in order.
// Its write side is a queue of shared `Outgoing` messages, bounded in bytes and
// count: `send` may be called from any thread (the router calls it under its realm
// lock), never blocks, and past the bound marks the channel failed and cuts it on
// its own thread, so a peer that stops reading costs nothing but its own
// connection. A message that this one peer cannot take (too large for it, or a
// number its serialization has no form for) is not queued; the channel tells its
// owner, who tells the sender. Every way a channel ends (close handshake, fault,
// time-out, overflow, loss) goes through `finish`, which runs once.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// Buffers by reference: what the write operation copies is two pointers.
struct BufferSpan {
  const net::const_buffer* first;
  const net::const_buffer* last;
  const net::const_buffer* begin() const { return first; }
  const net::const_buffer* end() const { return last; }
};

// The TLS layer of a connection. Its WebSocket teardown sends close_notify without
// waiting for the peer's: after a WebSocket close nothing more is decrypted, so a
// peer's late data can neither fail the teardown nor hide the reason the stream
// failed the connection for. The TCP side then drains what is still arriving until
// the peer hangs up, so that no unread data turns the close into a reset that
// discards our last frames on the peer's side; the stream's close timer bounds it.
//
// Writes take turns: Beast's (each of its frames is small and goes in one
// write_some) and the channel's batches of data frames (WriteAll), so that no frame
// is ever split by another. Everything here runs on the connection's thread.
class TlsStream : public beast::ssl_stream<beast::tcp_stream> {
  using Base = beast::ssl_stream<beast::tcp_stream>;

 public:
  using Base::Base;

  // Found by Beast (and net::async_write) in place of the base's: starts once no
  // batch of ours is being written. Beast's handler and buffers are erased here, so
  // that the TLS and TCP layers below are instantiated for one handler type only.
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(beast::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          otherBuffers_.assign(net::buffer_sequence_begin(b), net::buffer_sequence_end(b));
          otherHandler_ = std::make_unique<HandlerOf<decltype(h)>>(std::move(h));
          if (!ownBusy_) startOther();
        },
        handler, buffers);
  }

  // The object that owns this stream: kept alive while one of Beast's writes
  // completes, since what that write's handler releases may be the last reference.
  void SetOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

  // Writes all of `buffers` (whole frames), then calls `done(ec)`.
  template <class Buffers, class Done>
  void WriteAll(const Buffers& buffers, Done done) {
    if (otherHandler_) {  // one of Beast's writes is under way, or waits
      ownWaiting_ = [this, buffers, done] { WriteAll(buffers, done); };
      return;
    }
    ownBusy_ = true;
    net::async_write(static_cast<Base&>(*this), buffers,
                     [this, done](beast::error_code ec, std::size_t) {
                       ownBusy_ = false;
                       if (otherHandler_) startOther();
                       done(ec);
                     });
  }

 private:
  // A write handler of Beast's, called on this stream's thread when its write is done.
  struct Handler {
    virtual ~Handler() = default;
    virtual void Complete(beast::error_code ec, std::size_t n) = 0;
  };
  template <class H>
  struct HandlerOf final : Handler {
    explicit HandlerOf(H h) : h(std::move(h)) {}
    void Complete(beast::error_code ec, std::size_t n) override { std::move(h)(ec, n); }
    H h;
  };

  void startOther() {
    Base::async_write_some(
        BufferSpan{otherBuffers_.data(), otherBuffers_.data() + otherBuffers_.size()},
        [this](beast::error_code ec, std::size_t n) {
          const auto keep = owner_.lock();
          // Beast goes on first: the rest of a frame written in part comes before
          // anything of ours.
          std::exchange(otherHandler_, nullptr)->Complete(ec, n);
          if (!otherHandler_ && ownWaiting_) std::exchange(ownWaiting_, nullptr)();
        });
  }

  std::weak_ptr<const void> owner_;
  bool ownBusy_ = false;
  std::vector<net::const_buffer> otherBuffers_;
  std::unique_ptr<Handler> otherHandler_;  // one of Beast's writes, at most
  std::function<void()> ownWaiting_;       // one batch of ours, at most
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

// Runs `ioc` until it is out of work or stopped, writing the channels' queued
// messages after each round of ready handlers. A handler that throws costs a log
// record, never the process: the faults of routing and encoding are caught nearer
// their connection (see Channel), and this is the last line behind them.
void runGuarded(net::io_context& ioc, Logger& log);

// Whether the end of a connection was an ordinary one (a close, or a peer gone
// without TLS close_notify) rather than a fault worth a log line.
bool ordinaryEnd(const beast::error_code& ec);

struct ChannelLimits {
  // Both ways: a larger incoming message closes the connection; a larger outgoing
  // one is not sent (the sender learns of it), since the peer would not take it.
  std::size_t maxMessageBytes = 0;
  std::size_t maxQueuedBytes = 0;
  std::size_t maxQueuedMessages = 0;
  std::chrono::milliseconds closeTimeout{};
  // Outgoing messages of at least this many bytes are compressed, once deflate is agreed.
  std::size_t compressionThreshold = 0;
};

// One TLS WebSocket connection, either side. Apart from the three thread-safe
// operations below, everything runs on the channel's thread.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `ioOwner` keeps the I/O context and TLS context alive until the stream is gone;
  // `ioc` (run by one thread) runs this channel, and `sock` belongs to it.
  Channel(std::shared_ptr<void> ioOwner, net::io_context& ioc, tcp::socket sock, ssl::context& ctx,
          ChannelLimits limits, Logger& log);
  virtual ~Channel() = default;

  // Any thread; never blocks. Written at once when called on the channel's thread.
  void send(OutgoingPtr m);
  // Any thread: closes after the messages queued so far; later sends are dropped.
  void closeAfterQueued(websocket::close_code code, std::string reason);
  // Any thread: cuts the connection at once.
  void abort(std::string why);
  // Any thread but the channel's own (there it returns at once: that thread does
  // the writing): while more than `high` bytes are queued, waits until they are
  // written down to half of it, the channel fails, or `patience` has passed. For a
  // sender that is to be held back rather than cut for a full queue.
  void waitForRoom(std::size_t high, std::chrono::milliseconds patience);

  const std::string& describe() const { return describe_; }

 protected:
  // A decoded message, in order, on the channel's thread.
  virtual void onMessage(Message m) = 0;
  // Where a large message goes once decoded on a worker thread: a function that
  // takes it on any thread, or none to decode and handle every message here.
  virtual std::function<void(Message)> messageTaker() { return nullptr; }
  // Runs `job` on a worker thread; false when there is none.
  virtual bool offload(std::function<void()> job) {
    (void)job;
    return false;
  }
  // A message has arrived (before it is decoded), on the channel's thread.
  virtual void onArrival() {}
  // A message given to send cannot go to this peer: too large for it, or holding a
  // number its serialization has no form for. On the channel's thread, never inside
  // send; the message is not written.
  virtual void onUndeliverable(const Outgoing& m, const kit::Error& why) = 0;
  // A pong has arrived.
  virtual void onPong() {}
  // The channel has ended (once), on its thread, after the socket is closed.
  virtual void onFinish(const std::string& why) = 0;
  // Writes the line that says why the channel ended.
  virtual void logEnd(LogLevel level, const std::string& line) { log_.Log(level, line); }

  // Called once the channel is owned by a shared_ptr, before its first I/O.
  void adopt() { ws_.next_layer().SetOwner(weak_from_this()); }

  bool onOwnThread() const { return ioc_.get_executor().running_in_this_thread(); }
  // Runs `f` on the channel's thread: posted, unless called there and `inline_`.
  template <class F>
  void runOnSelf(F f, bool inline_ = false) {
    if (inline_ && onOwnThread()) {
      f(*this);
      return;
    }
    {
      std::lock_guard lock(qmu_);
      if (ioStopped_) return;
    }
    net::post(ioc_, [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  void setSerialization(Serialization s);
  // Deflate as the upgrade agreed it for what this side sends: the window bits of
  // our compressed frames, 0 for none. Before the first message is sent.
  void setDeflate(int windowBits) { deflateBits_ = windowBits; }
  // Client frames are masked.
  void setMasked() { masked_ = true; }
  void applyStreamOptions();
  void readNext();
  void onRead(beast::error_code ec);
  // Takes no further message from the peer until `until` has caught up (a receiver
  // that must not lose events is behind): a read that completes meanwhile is kept
  // whole in the buffer and handled on resumption, and no new read is started, so
  // TCP slows the peer down. Any thread.
  void holdReading(std::shared_ptr<Backlog> until);
  // One hold on reading has ended.
  void release();
  bool held() const { return holds_ > 0; }
  // Decodes a large message and hands it to `taker` on a worker thread; reading
  // waits until it is done.
  void handleElsewhere(std::function<void(Message)> taker);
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
  // Writes every queued message that is ready, up to a batch, in one TLS write.
  void writeNext();
  // writeNext once this thread has handled what is ready (see runGuarded).
  void writeSoon();

 public:
  // For runGuarded: the round of handlers is over.
  void writeNow();

 protected:
  void onWrite(beast::error_code ec);
  // Makes what this peer writes of `m` beside its encoding (its compressed payload),
  // so that writers only read it. On the thread that encoded `m`.
  void prepare(const Outgoing& m) const;
  // Ends the channel for a full outgoing queue.
  void overflowed();
  // Why a message that is encoded cannot go to this peer; null when it can.
  std::unique_ptr<kit::Error> refusal(const Outgoing& m) const;
  // Reports a message that this peer cannot take, on the channel's thread.
  void reportUndeliverable(OutgoingPtr m, kit::Error why);
  // Counts the bytes of deferred messages that have been encoded since, drops those
  // this peer cannot take, checks the bound, and goes on writing.
  void countEncoded();
  // Ends the channel once: logs why, closes the socket, cancels the timers.
  void finish(LogLevel level, const std::string& why);

  static std::string closedText(const beast::error_code& ec);

  std::shared_ptr<void> ioOwner_;  // first: destroyed after everything below
  net::io_context& ioc_;

  // State of the channel's thread.
  WsStream ws_;
  beast::flat_buffer rbuf_;
  net::steady_timer closeTimer_;
  ChannelLimits limits_;
  Logger& log_;
  std::string describe_;
  Serialization ser_ = Serialization::kJson;
  int deflateBits_ = 0;
  bool masked_ = false;
  bool agreed_ = false;  // a subprotocol was agreed: messages are decoded
  bool upgraded_ = false;
  bool closing_ = false;
  bool closeStarted_ = false;
  bool peerClosed_ = false;  // the peer's close frame has come: no more data frames
  bool inFlight_ = false;
  bool pingInFlight_ = false;
  bool finished_ = false;
  int holds_ = 0;         // holdReading and handleElsewhere: no message is handled meanwhile
  bool stalled_ = false;  // a message waits in rbuf_ for the resumption
  bool reading_ = false;  // an async_read is pending
  websocket::close_reason closeReason_;
  // The batch being written: headers, masked copies (client side) and the buffers.
  std::vector<std::array<std::uint8_t, 14>> heads_;
  std::vector<std::string> maskedCopies_;
  std::vector<net::const_buffer> buffers_;
  std::size_t batched_ = 0;  // messages in the batch, from the queue's front
  std::array<std::uint8_t, 256> maskKeys_{};
  std::size_t maskKeysUsed_ = sizeof maskKeys_;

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
  bool ioStopped_ = false;     // the context runs no more handlers (client thread ended)
  // Senders in waitForRoom, woken once the queue is down to roomLow_ or has failed.
  std::condition_variable roomFreed_;
  std::size_t roomWaiters_ = 0;
  std::size_t roomLow_ = 0;
};

}  // namespace wamp::wsdetail
