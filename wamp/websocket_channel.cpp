// The connection both sides share: read loop, bounded write queue, closing.
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wamp/utf8.h"
#include "wamp/websocket_detail.h"

namespace wamp::wsdetail {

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

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string printable(std::string_view text, std::size_t max) {
  std::string fixed = FixUtf8(text.substr(0, max));
  std::string out;
  out.reserve(fixed.size());
  for (char ch : fixed) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

std::string exceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void runGuarded(net::io_context& ioc, Logger& log) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      log.Error(fmt::format("secure WebSocket: an I/O handler failed: {}", exceptionText()));
    }
  }
}

bool ordinaryEnd(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

namespace {

// Receive buffer capacity kept between messages; more is released after each one.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;

}  // namespace

Channel::Channel(std::shared_ptr<void> ioOwner, tcp::socket sock, ssl::context& ctx,
                 ChannelLimits limits, Logger& log)
    : ioOwner_(std::move(ioOwner)),
      ws_(beast::tcp_stream(std::move(sock)), ctx),
      closeTimer_(ws_.get_executor()),
      limits_(limits),
      log_(log) {}

void Channel::send(OutgoingPtr m) {
  // Called by the router: a fault here must reach neither it nor the other peers.
  // A deferred message is encoded by the router after its lock is released; its
  // bytes are counted once they exist (countEncoded).
  const bool deferred = m->Deferred();
  std::size_t bytes = 0;
  if (!deferred) {
    try {
      // The decoded form stays beside the bytes until the message is written.
      bytes = m->Encoded(ser_).size() + m->HeldBytes();
    } catch (...) {
      lostMessage(exceptionText());
      return;
    }
  }
  bool startWriting = false;
  bool overflow = false;
  {
    std::lock_guard lock(qmu_);
    if (failed_) return;
    if (queue_.size() >= limits_.maxQueuedMessages ||
        queuedBytes_ + bytes > limits_.maxQueuedBytes) {
      failed_ = true;
      overflow = true;
    } else {
      queuedBytes_ += bytes;
      if (deferred) ++uncounted_;
      queue_.push_back({deferred ? m : std::move(m), bytes});
      startWriting = !deferred && !writeActive_;
      if (startWriting) writeActive_ = true;
    }
  }
  if (overflow) {
    dispatchToSelf([](Channel& c) { c.overflowed(); });
  } else if (deferred) {
    m->WhenEncoded(ser_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->dispatchToSelf([](Channel& c) { c.countEncoded(); });
    });
  } else if (startWriting) {
    dispatchToSelf([](Channel& c) { c.writeNext(); });
  }
}

void Channel::lostMessage(const std::string& why) {
  {
    std::lock_guard lock(qmu_);
    if (failed_) return;
    failed_ = true;  // the message is lost: the connection must not go on without it
  }
  dispatchToSelf(
      [why](Channel& c) { c.internalFault(fmt::format("encoding a message: {}", why)); });
}

void Channel::overflowed() {
  std::size_t n, b;
  {
    std::lock_guard lock(qmu_);
    n = queue_.size();
    b = queuedBytes_;
  }
  finish(LogLevel::kInfo,
         fmt::format("outgoing queue full ({} messages, {} bytes): the peer does not "
                     "read fast enough",
                     n, b));
}

void Channel::countEncoded() {
  if (finished_) return;
  bool overflow = false, startWriting = false, lost = false;
  {
    std::lock_guard lock(qmu_);
    for (auto it = queue_.rbegin(); uncounted_ > 0 && it != queue_.rend(); ++it) {
      if (it->bytes != 0) continue;
      if (!it->m->Ready(ser_)) {
        lost = lost || it->m->Failed();
        continue;
      }
      it->bytes = it->m->Encoded(ser_).size();
      queuedBytes_ += it->bytes;
      --uncounted_;
    }
    if (queuedBytes_ > limits_.maxQueuedBytes) {
      failed_ = true;
      overflow = true;
    } else if (!writeActive_ && !queue_.empty()) {
      writeActive_ = startWriting = true;
    }
  }
  if (lost) {
    internalFault("encoding a message failed");
  } else if (overflow) {
    overflowed();
  } else if (startWriting) {
    writeNext();
  }
}

void Channel::closeAfterQueued(websocket::close_code code, std::string reason) {
  {
    std::lock_guard lock(qmu_);
    failed_ = true;
  }
  dispatchToSelf([code, reason = std::move(reason)](Channel& c) {
    c.requestClose(code, reason, /*flush=*/true);
  });
}

void Channel::abort(std::string why) {
  dispatchToSelf([why = std::move(why)](Channel& c) { c.finish(LogLevel::kInfo, why); });
}

void Channel::setSerialization(Serialization s) {
  ser_ = s;
  ws_.text(!IsBinary(s));
  ws_.binary(IsBinary(s));
}

void Channel::applyStreamOptions() {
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

void Channel::readNext() {
  ws_.async_read(
      rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void Channel::onRead(beast::error_code ec) {
  if (finished_) return;
  if (ec) {
    if (ec == websocket::error::message_too_big) {
      finish(LogLevel::kInfo, fmt::format("message larger than {} bytes", limits_.maxMessageBytes));
    } else if (ordinaryEnd(ec)) {
      finish(LogLevel::kDebug, closedText(ec));
    } else if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      finish(LogLevel::kInfo, fmt::format("WebSocket protocol error: {}", ec.message()));
    } else {
      finish(LogLevel::kInfo, fmt::format("read failed: {}", ec.message()));
    }
    return;
  }
  if (held_) {
    stalled_ = true;  // handled when resumed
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
  // One large message must not keep its buffer for the life of the connection.
  if (rbuf_.capacity() > kKeptReadBuffer) rbuf_.shrink_to_fit();
  if (!m.ok()) {
    failWith(websocket::close_code::bad_payload, "undecodable WAMP message",
             printable(m.error().text, 500));
    return;
  }
  readNext();  // keep a read pending while the message is handled
  deliver(std::move(*m));
}

void Channel::deliver(Message m) {
  try {
    onMessage(std::move(m));
  } catch (...) {
    internalFault(exceptionText());
  }
}

void Channel::internalFault(std::string_view what) {
  log_.Error(fmt::format("{}: closing: internal error: {}", describe_, what));
  requestClose(websocket::close_code::internal_error, "internal error", /*flush=*/false);
}

void Channel::holdReading(std::shared_ptr<Backlog> until) {
  if (held_ || finished_) return;
  held_ = true;
  until->WhenCaughtUp([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->dispatchToSelf([](Channel& c) { c.resumeReading(); });
  });
}

void Channel::resumeReading() {
  held_ = false;
  if (finished_ || !stalled_) return;
  stalled_ = false;
  onRead({});
}

bool Channel::ended(beast::error_code ec, std::string_view what) {
  if (finished_) return true;
  if (!ec) return false;
  finish(ordinaryEnd(ec) ? LogLevel::kDebug : LogLevel::kInfo,
         fmt::format("{}: {}", what, ec.message()));
  return true;
}

void Channel::failWith(websocket::close_code code, std::string_view reason,
                       std::string_view detail) {
  log_.Info(detail.empty() ? fmt::format("{}: closing: {}", describe_, reason)
                           : fmt::format("{}: closing: {}: {}", describe_, reason, detail));
  requestClose(code, std::string(reason), /*flush=*/false);
}

void Channel::requestClose(websocket::close_code code, std::string reason, bool flush) {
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
        queuedBytes_ -= queue_.back().bytes;
        if (queue_.back().bytes == 0) --uncounted_;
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

void Channel::maybeStartClose() {
  if (!closing_ || closeStarted_ || inFlight_ || pingInFlight_ || finished_) return;
  {
    std::lock_guard lock(qmu_);
    if (!queue_.empty()) return;
  }
  closeStarted_ = true;
  // Done when the peer's close has come (to this operation or to a pending read,
  // whichever sees it) and the stream is torn down, or when either fails.
  ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code ec) {
    self->finish(LogLevel::kDebug, ec ? closedText(ec) : "closed");
  });
}

void Channel::writeNext() {
  if (finished_ || inFlight_) return;
  OutgoingPtr m;
  {
    std::lock_guard lock(qmu_);
    if (queue_.empty()) {
      writeActive_ = false;
    } else if (queue_.front().bytes == 0 && !queue_.front().m->Ready(ser_)) {
      writeActive_ = false;  // countEncoded goes on once it is encoded, or ends the channel
      return;
    } else {
      Queued& next = queue_.front();
      if (next.bytes == 0) {
        next.bytes = next.m->Encoded(ser_).size();
        queuedBytes_ += next.bytes;
        --uncounted_;
      }
      m = next.m;
    }
  }
  if (!m) {
    maybeStartClose();
    return;
  }
  inFlight_ = true;
  const std::string& bytes = m->Encoded(ser_);
  ws_.async_write(
      net::buffer(bytes),
      [self = shared_from_this(), m](beast::error_code ec, std::size_t) { self->onWrite(ec, *m); });
}

void Channel::onWrite(beast::error_code ec, const Outgoing& m) {
  inFlight_ = false;
  if (finished_) return;
  {
    std::lock_guard lock(qmu_);
    queuedBytes_ -= queue_.front().bytes;
    queue_.pop_front();
  }
  if (ec) {
    finish(ordinaryEnd(ec) ? LogLevel::kDebug : LogLevel::kInfo,
           fmt::format("write failed: {}", ec.message()));
    return;
  }
  // An ABORT ends the session attempt; the connection goes with it.
  if (m.type() == MessageType::kAbort) {
    requestClose(websocket::close_code::normal, "", /*flush=*/true);
  }
  writeNext();
}

void Channel::finish(LogLevel level, const std::string& why) {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(qmu_);
    failed_ = true;
    if (!inFlight_) {
      queue_.clear();
      queuedBytes_ = 0;
      uncounted_ = 0;
    }
  }
  logEnd(level, fmt::format("{}: connection ended: {}", describe_, why));
  closeTimer_.cancel();
  // The stream's own close timer stays armed when its operations end by a cut.
  websocket::stream_base::timeout off;
  off.handshake_timeout = websocket::stream_base::none();
  off.idle_timeout = websocket::stream_base::none();
  ws_.set_option(off);
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  try {
    onFinish(why);
  } catch (...) {
    log_.Error(fmt::format("{}: after the end: {}", describe_, exceptionText()));
  }
}

std::string Channel::closedText(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == net::error::operation_aborted) return "closed";
  if (ec == ssl::error::stream_truncated || ec == net::error::eof) return "peer went away";
  return ec.message();
}

}  // namespace wamp::wsdetail
