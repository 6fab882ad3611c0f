// The router's view of one connection, and the outgoing message it is given.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wamp/backlog.h"
#include "wamp/codec.h"
#include "wamp/message.h"

namespace wamp {

// A message on its way out. Shared by every peer it goes to, so that a publication
// is encoded once per serialization, not once per subscriber.
//
// A large message is "deferred": the router hands it to its peers under the realm
// lock without encoding it; each transport asks for its serialization
// (WhenEncoded), and the routing thread encodes it once per serialization after
// the lock is released (EncodeWanted), then frees the decoded message, so that
// peers' queues hold only its bytes. Every WhenEncoded of a deferred message comes
// before its EncodeWanted (both are the router's routing of one message).
class Outgoing {
 public:
  explicit Outgoing(Message m, bool deferred = false)
      : message_(std::move(m)), type_(TypeOf(message_)), deferred_(deferred) {}
  // The decoded message; for a deferred one only until EncodeWanted.
  const Message& message() const { return message_; }
  MessageType type() const { return type_; }
  bool Deferred() const { return deferred_; }

  // The message itself when `m` is its only holder (an in-process receiver of a
  // message sent to it alone takes it without a copy), else a copy.
  friend Message TakeMessage(std::shared_ptr<const Outgoing> m) {
    // Safe to modify: MakeOutgoing creates every Outgoing as a non-const object.
    if (m.use_count() == 1) return std::move(const_cast<Outgoing&>(*m).message_);
    return m->message_;
  }

  // The message's bytes in serialization `s`; thread-safe, encoded on first use.
  const std::string& Encoded(Serialization s) const {
    auto i = static_cast<std::size_t>(s);
    std::call_once(once_[i], [&] {
      bytes_[i] = Encode(s, message_);
      ready_[i].store(true, std::memory_order_release);
    });
    return bytes_[i];
  }
  // Roughly what the decoded message keeps in memory while it waits to be written:
  // nothing for a deferred one (freed once encoded). Thread-safe, measured once.
  std::size_t HeldBytes() const;
  // Deferred messages: whether their encoding failed (the message is lost).
  bool Failed() const { return failed_.load(std::memory_order_acquire); }
  // Whether Encoded(s) returns at once.
  bool Ready(Serialization s) const {
    return ready_[static_cast<std::size_t>(s)].load(std::memory_order_acquire);
  }

  // Deferred messages: runs `done` once the message is encoded in `s` (at once
  // when it is), on the thread that encodes it; `done` must return at once.
  void WhenEncoded(Serialization s, std::function<void()> done) const;
  // Deferred messages: encodes in every serialization asked for, runs the waiting
  // `done`s, then frees the decoded message. Called once, outside the realm lock.
  void EncodeWanted();

 private:
  Message message_;
  const MessageType type_;
  const bool deferred_;
  mutable std::array<std::once_flag, kSerializationCount> once_;
  mutable std::array<std::string, kSerializationCount> bytes_;
  mutable std::array<std::atomic<bool>, kSerializationCount> ready_{};
  mutable std::once_flag heldOnce_;
  mutable std::size_t held_ = 0;
  // Deferred messages only.
  mutable std::mutex waitMu_;
  mutable unsigned wanted_ = 0;  // bit per serialization
  mutable bool encodedAll_ = false;
  std::atomic<bool> failed_{false};
  mutable std::vector<std::function<void()>> waiters_;
};

using OutgoingPtr = std::shared_ptr<const Outgoing>;

// The only way to make an Outgoing (see TakeMessage).
inline OutgoingPtr MakeOutgoing(Message m) {
  return std::make_shared<Outgoing>(std::move(m));
}

// Implemented by each transport. The router calls Send and Close while it holds
// its realm lock, so both must return at once and must never call back into the
// router: a peer that cannot keep up marks itself failed and ends the connection
// later, on its own executor, after which the transport detaches the session.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Send(OutgoingPtr m) = 0;
  // A message for this peer alone. Peers that never encode (in-process ones)
  // take it as it is, without the shared wrapper.
  virtual void Send(Message m) { Send(MakeOutgoing(std::move(m))); }
  // Ends the connection after the messages already queued.
  virtual void Close() = 0;
  // Whether the peer sends messages as bytes (Outgoing::Encoded); in-process peers
  // take the messages themselves.
  virtual bool Encodes() const { return true; }

  // The event backlog of a peer that must never lose an event, else null: while
  // it is over its high mark, the sessions that publish to this peer are held back.
  virtual std::shared_ptr<Backlog> EventBacklog() const { return nullptr; }
  // Called, under the realm lock, on the thread that routes this peer's own
  // PUBLISH when a receiver that must not lose events is behind: the transport
  // takes no further message from this peer until `until` has caught up. Must
  // return at once. Transports that cannot hold a peer back ignore it.
  virtual void Hold(std::shared_ptr<Backlog> until) { (void)until; }
  // For log lines: the transport and remote address, never credentials.
  virtual std::string Describe() const = 0;
};

}  // namespace wamp
