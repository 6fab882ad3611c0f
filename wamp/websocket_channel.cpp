// The connection both sides share: read loop, bounded write queue, closing.
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "wamp/utf8.h"
#include "wamp/websocket_deflate.h"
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

namespace {

// The channels of this I/O thread that have messages to write. They are written once
// the thread has handled what is ready (see runGuarded): what one burst of incoming
// messages produces for a peer then goes out in one TLS write, not one write each.
thread_local std::vector<std::shared_ptr<Channel>>* toWrite = nullptr;

// A round of handlers ends when nothing more is ready, or after this long, so that a
// thread kept busy by a stream of work (a large message written in records) still
// writes what the others are waiting for.
constexpr std::chrono::microseconds kRound{100};

}  // namespace

void runGuarded(net::io_context& ioc, Logger& log) {
  std::vector<std::shared_ptr<Channel>> pending;
  toWrite = &pending;
  for (;;) {
    try {
      for (;;) {
        const auto end = std::chrono::steady_clock::now() + kRound;
        while (ioc.poll_one() > 0 && std::chrono::steady_clock::now() < end) {
        }
        if (!pending.empty()) {
          std::vector<std::shared_ptr<Channel>> now;
          now.swap(pending);
          for (auto& c : now) c->writeNow();
          continue;
        }
        if (ioc.run_one() == 0) break;  // stopped, or out of work
      }
      toWrite = nullptr;
      return;
    } catch (...) {
      pending.clear();
      log.Error(fmt::format("secure WebSocket: an I/O handler failed: {}", exceptionText()));
    }
  }
}

void Channel::writeSoon() {
  if (toWrite != nullptr) {
    toWrite->push_back(shared_from_this());
  } else {
    writeNext();
  }
}

void Channel::writeNow() {
  writeNext();
}

bool ordinaryEnd(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::broken_pipe;
}

namespace {

// Receive buffer capacity kept between messages; more is released after each one.
constexpr std::size_t kKeptReadBuffer = 64 * 1024;
// Messages from this size on are decoded and routed on a worker thread: their
// decoding, and the encodings the router makes of them, would hold up every other
// connection of this I/O thread.
constexpr std::size_t kLargeMessage = 16 * 1024;
// What one TLS write gathers at most: the ready messages at the queue's front.
constexpr std::size_t kBatchMessages = 64;
constexpr std::size_t kBatchBytes = 64 * 1024;

// A WebSocket frame header: FIN, RSV1 for a compressed payload, the opcode, the
// length, and the masking key when there is one. Returns its size.
std::size_t frameHeader(std::uint8_t* out, bool binary, bool compressed, std::uint64_t length,
                        const std::uint8_t* mask) {
  std::size_t n = 0;
  out[n++] = static_cast<std::uint8_t>(0x80 | (compressed ? 0x40 : 0) | (binary ? 0x2 : 0x1));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  if (length < 126) {
    out[n++] = static_cast<std::uint8_t>(maskBit | length);
  } else if (length <= 0xffff) {
    out[n++] = maskBit | 126;
    out[n++] = static_cast<std::uint8_t>(length >> 8);
    out[n++] = static_cast<std::uint8_t>(length);
  } else {
    out[n++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      out[n++] = static_cast<std::uint8_t>(length >> shift);
  }
  if (mask) {
    std::memcpy(out + n, mask, 4);
    n += 4;
  }
  return n;
}

}  // namespace

Channel::Channel(std::shared_ptr<void> ioOwner, net::io_context& ioc, tcp::socket sock,
                 ssl::context& ctx, ChannelLimits limits, Logger& log)
    : ioOwner_(std::move(ioOwner)),
      ioc_(ioc),
      ws_(beast::tcp_stream(std::move(sock)), ctx),
      closeTimer_(ws_.get_executor()),
      limits_(limits),
      log_(log) {}

std::unique_ptr<kit::Error> Channel::refusal(const Outgoing& m) const {
  const auto& e = m.Encoded(ser_, limits_.maxMessageBytes);
  if (!e.ok()) return std::make_unique<kit::Error>(*e.error);
  if (e.bytes.size() > limits_.maxQueuedBytes) {
    return std::make_unique<kit::Error>(
        std::string(kPayloadSizeExceeded),
        fmt::format("the message takes {} bytes in {}, more than the receiver's queue holds "
                    "({} bytes)",
                    e.bytes.size(), SubprotocolName(ser_), limits_.maxQueuedBytes));
  }
  return nullptr;
}

void Channel::prepare(const Outgoing& m) const {
  if (deflateBits_ == 0) return;
  const auto& e = m.Encoded(ser_, limits_.maxMessageBytes);
  if (!e.ok() || e.bytes.size() < limits_.compressionThreshold) return;
  (void)m.Derived(ser_, static_cast<std::uint8_t>(deflateBits_),
                  [&](std::string_view bytes) { return DeflateMessage(bytes, deflateBits_); });
}

void Channel::send(OutgoingPtr m) {
  // Called by the router: a fault here must reach neither it nor the other peers.
  // A deferred message is encoded by the router after its lock is released; its
  // bytes are counted once they exist (countEncoded).
  const bool deferred = m->Deferred();
  std::size_t bytes = 0;
  if (!deferred) {
    try {
      if (auto why = refusal(*m)) {
        reportUndeliverable(std::move(m), std::move(*why));
        return;
      }
      prepare(*m);
      // The decoded form stays beside the bytes until the message is written.
      bytes = m->Encoded(ser_, limits_.maxMessageBytes).bytes.size() + m->HeldBytes();
    } catch (...) {
      runOnSelf([why = exceptionText()](Channel& c) {
        c.internalFault(fmt::format("preparing a message: {}", why));
      });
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
      queue_.push_back({m, bytes});
      startWriting = !deferred && !writeActive_;
      if (startWriting) writeActive_ = true;
    }
  }
  if (overflow) {
    runOnSelf([](Channel& c) { c.overflowed(); });
  } else if (deferred) {
    // Runs on the thread that encodes it: the compressed form is made there too.
    m->WhenEncoded(ser_, limits_.maxMessageBytes, [weak = weak_from_this(), raw = m.get()] {
      auto self = weak.lock();
      if (!self) return;
      try {
        if (!self->refusal(*raw)) self->prepare(*raw);
      } catch (...) {
        // Written plainly, or refused by countEncoded.
      }
      self->runOnSelf([](Channel& c) { c.countEncoded(); }, /*inline_=*/true);
    });
  } else if (startWriting) {
    // On this channel's own thread it is written with whatever else this round of
    // handlers produces for it, with no hand-off; from elsewhere it is posted.
    runOnSelf([](Channel& c) { c.writeSoon(); }, /*inline_=*/true);
  }
}

void Channel::reportUndeliverable(OutgoingPtr m, kit::Error why) {
  // Posted: the router is not to be called back while it routes.
  runOnSelf([m = std::move(m), why = std::move(why)](Channel& c) {
    if (c.finished_) return;
    try {
      c.onUndeliverable(*m, why);
    } catch (...) {
      c.internalFault(fmt::format("a message that could not be sent: {}", exceptionText()));
    }
  });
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
  bool overflow = false, startWriting = false;
  std::vector<std::pair<OutgoingPtr, kit::Error>> refused;
  {
    std::lock_guard lock(qmu_);
    for (auto it = queue_.begin(); uncounted_ > 0 && it != queue_.end();) {
      if (it->bytes != 0 || !it->m->Ready(ser_)) {
        ++it;
        continue;
      }
      --uncounted_;
      if (auto why = refusal(*it->m)) {
        refused.emplace_back(std::move(it->m), std::move(*why));
        it = queue_.erase(it);
        continue;
      }
      it->bytes = it->m->Encoded(ser_, limits_.maxMessageBytes).bytes.size();
      queuedBytes_ += it->bytes;
      ++it;
    }
    if (queuedBytes_ > limits_.maxQueuedBytes) {
      failed_ = true;
      overflow = true;
    } else if (!writeActive_ && !queue_.empty()) {
      writeActive_ = startWriting = true;
    }
  }
  for (auto& [m, why] : refused) reportUndeliverable(std::move(m), std::move(why));
  if (overflow) {
    overflowed();
  } else if (startWriting) {
    writeSoon();
  }
}

void Channel::closeAfterQueued(websocket::close_code code, std::string reason) {
  {
    std::lock_guard lock(qmu_);
    failed_ = true;
  }
  runOnSelf([code, reason = std::move(reason)](Channel& c) {
    c.requestClose(code, reason, /*flush=*/true);
  });
}

void Channel::abort(std::string why) {
  runOnSelf([why = std::move(why)](Channel& c) { c.finish(LogLevel::kInfo, why); });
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
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) onPong();
    // Beast answers the close; no data frame may follow it.
    if (kind == websocket::frame_type::close) peerClosed_ = true;
  });
}

void Channel::readNext() {
  reading_ = true;
  ws_.async_read(
      rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void Channel::onRead(beast::error_code ec) {
  reading_ = false;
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
  if (held()) {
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
  onArrival();
  if (rbuf_.size() >= kLargeMessage) {
    if (auto taker = messageTaker()) {
      handleElsewhere(std::move(taker));
      return;
    }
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

void Channel::handleElsewhere(std::function<void(Message)> taker) {
  auto frame = std::make_shared<beast::flat_buffer>(std::move(rbuf_));
  rbuf_ = beast::flat_buffer();
  ++holds_;
  auto job = [self = shared_from_this(), frame, taker = std::move(taker)] {
    auto data = frame->cdata();
    auto m =
        Decode(self->ser_, std::string_view(static_cast<const char*>(data.data()), data.size()),
               CodecLimits{.maxBytes = self->limits_.maxMessageBytes});
    frame->clear();
    frame->shrink_to_fit();
    if (!m.ok()) {
      self->runOnSelf([why = printable(m.error().text, 500)](Channel& c) {
        c.release();
        c.failWith(websocket::close_code::bad_payload, "undecodable WAMP message", why);
      });
      return;
    }
    std::string fault;
    try {
      taker(std::move(*m));
    } catch (...) {
      fault = exceptionText();
    }
    self->runOnSelf([fault = std::move(fault)](Channel& c) {
      if (!fault.empty()) c.internalFault(fault);
      c.release();
    });
  };
  if (!offload(std::move(job))) {
    --holds_;
    internalFault("no worker for a large message");
  }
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
  runOnSelf(
      [until = std::move(until)](Channel& c) {
        if (c.finished_) return;
        ++c.holds_;
        until->WhenCaughtUp([weak = c.weak_from_this()] {
          if (auto self = weak.lock()) self->runOnSelf([](Channel& c) { c.release(); });
        });
      },
      /*inline_=*/true);
}

void Channel::release() {
  if (--holds_ > 0 || finished_) return;
  if (stalled_) {
    stalled_ = false;
    onRead({});
  } else if (!reading_) {
    readNext();
  }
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
      while (queue_.size() > (inFlight_ ? batched_ : 0u)) {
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
    // Messages still waiting for their encoding are not waited for past the close timer.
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
  heads_.clear();
  maskedCopies_.clear();
  buffers_.clear();
  heads_.reserve(kBatchMessages);  // the buffers point into both
  maskedCopies_.reserve(kBatchMessages);
  std::size_t n = 0, total = 0;
  {
    std::lock_guard lock(qmu_);
    if (!peerClosed_) {
      for (const Queued& q : queue_) {
        if (n == kBatchMessages || total >= kBatchBytes) break;
        if (q.bytes == 0) break;  // a deferred message: countEncoded goes on once it is encoded
        const std::string& bytes = q.m->Encoded(ser_, limits_.maxMessageBytes).bytes;
        const std::string* payload = &bytes;
        if (deflateBits_ != 0 && bytes.size() >= limits_.compressionThreshold) {
          // Made when the message was sent, for every peer with this window.
          const std::string& d =
              q.m->Derived(ser_, static_cast<std::uint8_t>(deflateBits_),
                           [&](std::string_view b) { return DeflateMessage(b, deflateBits_); });
          if (!d.empty()) payload = &d;
        }
        const bool compressed = payload != &bytes;
        const std::uint8_t* mask = nullptr;
        if (masked_) {
          if (maskKeysUsed_ + 4 > maskKeys_.size()) {
            RAND_bytes(maskKeys_.data(), static_cast<int>(maskKeys_.size()));
            maskKeysUsed_ = 0;
          }
          mask = maskKeys_.data() + maskKeysUsed_;
          maskKeysUsed_ += 4;
        }
        auto& head = heads_.emplace_back();
        buffers_.emplace_back(head.data(), frameHeader(head.data(), IsBinary(ser_), compressed,
                                                       payload->size(), mask));
        if (mask) {
          std::string& copy = maskedCopies_.emplace_back(*payload);
          for (std::size_t i = 0; i < copy.size(); ++i) copy[i] ^= static_cast<char>(mask[i & 3]);
          buffers_.emplace_back(copy.data(), copy.size());
        } else {
          buffers_.emplace_back(payload->data(), payload->size());
        }
        ++n;
        total += payload->size();
        // An ABORT ends the session attempt; the connection goes with it.
        if (q.m->type() == MessageType::kAbort) break;
      }
    }
    if (n == 0) writeActive_ = false;
  }
  if (n == 0) {
    maybeStartClose();
    return;
  }
  inFlight_ = true;
  batched_ = n;
  ws_.next_layer().WriteAll(
      BufferSpan{buffers_.data(), buffers_.data() + buffers_.size()},
      [self = shared_from_this()](beast::error_code ec) { self->onWrite(ec); });
}

void Channel::waitForRoom(std::size_t high, std::chrono::milliseconds patience) {
  if (onOwnThread()) return;
  std::unique_lock lock(qmu_);
  if (queuedBytes_ <= high || failed_ || ioStopped_) return;
  ++roomWaiters_;
  roomLow_ = high / 2;
  roomFreed_.wait_for(lock, patience,
                      [&] { return queuedBytes_ <= roomLow_ || failed_ || ioStopped_; });
  --roomWaiters_;
}

void Channel::onWrite(beast::error_code ec) {
  inFlight_ = false;
  if (finished_) return;
  bool aborted = false, roomMade = false;
  {
    std::lock_guard lock(qmu_);
    for (std::size_t i = 0; i < batched_; ++i) {
      aborted = aborted || queue_.front().m->type() == MessageType::kAbort;
      queuedBytes_ -= queue_.front().bytes;
      queue_.pop_front();
    }
    roomMade = roomWaiters_ > 0 && (queuedBytes_ <= roomLow_ || failed_);
  }
  if (roomMade) roomFreed_.notify_all();
  batched_ = 0;
  if (ec) {
    finish(ordinaryEnd(ec) ? LogLevel::kDebug : LogLevel::kInfo,
           fmt::format("write failed: {}", ec.message()));
    return;
  }
  if (aborted) requestClose(websocket::close_code::normal, "", /*flush=*/true);
  writeSoon();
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
  roomFreed_.notify_all();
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
