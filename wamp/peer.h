// The router's view of one connection, and the outgoing message it is given.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/error.h"
#include "wamp/backlog.h"
#include "wamp/codec.h"
#include "wamp/message.h"

namespace wamp {

// A message on its way out. Shared by every peer it goes to, so that a publication
// is encoded once per serialization (and a transport's derived form, such as a
// compressed frame, made once per kind), not once per subscriber.
//
// Each form is made once, by one thread, before any writer can see it, so that no
// writer ever waits for one:
// - A small message's forms are made by the routing thread as it hands the message
//   to each peer (Peer::Send, under the realm lock): what one peer asked for is there
//   for the next, and the peer queues the message only once its forms exist.
// - A large message is "deferred": the router hands it to its peers under the realm
//   lock without encoding it; each peer says which serialization it wants
//   (WhenEncoded), and the routing thread encodes it once per serialization after
//   the lock is released (EncodeWanted), runs the peers' callbacks there (where they
//   may derive their forms), then frees the decoded message, so that peers' queues
//   hold only its bytes. Every WhenEncoded of a deferred message comes before its
//   EncodeWanted (both are the router's routing of one message). Transports route a
//   large incoming message where this work holds up no other connection.
class Outgoing {
 public:
  explicit Outgoing(Message m, bool deferred = false);
  ~Outgoing();
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // The decoded message; for a deferred one only until EncodeWanted.
  const Message& message() const { return message_; }
  MessageType type() const { return type_; }
  bool Deferred() const { return deferred_ != nullptr; }
  // What the message answers or belongs to, kept when the decoded form is freed: the
  // subscription of an EVENT, the request id of a message that has one; else 0.
  ID Target() const { return target_; }

  // The message itself when `m` is its only holder (an in-process receiver of a
  // message sent to it alone takes it without a copy), else a copy.
  friend Message TakeMessage(std::shared_ptr<const Outgoing> m) {
    // Safe to modify: MakeOutgoing creates every Outgoing as a non-const object.
    if (m.use_count() == 1) return std::move(const_cast<Outgoing&>(*m).message_);
    return m->message_;
  }

  // The message in one serialization: its bytes, or why it cannot travel in it (a
  // number that serialization has no form for, or more bytes than the bound).
  struct Encoding {
    std::string bytes;
    std::unique_ptr<kit::Error> error;  // set when it cannot
    bool ok() const { return error == nullptr; }
  };
  // Made on first use, under `maxBytes` (the peers that share a message share their
  // bound). Thread-safe.
  const Encoding& Encoded(Serialization s, std::size_t maxBytes) const;
  // Whether Encoded(s) returns at once.
  bool Ready(Serialization s) const {
    return forms_[static_cast<std::size_t>(s)].state.load(std::memory_order_acquire) == kMade;
  }

  // A form that a transport derives from a successful encoding in `s`, under a tag of
  // its own (a compressed frame payload for one window size, say): made by
  // `make(bytes)` on first use and kept with the message. Thread-safe.
  template <class Make>
  const std::string& Derived(Serialization s, std::uint8_t tag, Make&& make) const {
    if (const std::string* found = findDerived(s, tag)) return *found;
    return addDerived(s, tag, make(std::string_view(encodedBytes(s))));
  }

  // Roughly what the decoded message keeps in memory while it waits to be written:
  // nothing for a deferred one (freed once encoded). Thread-safe, measured once.
  std::size_t HeldBytes() const;

  // Deferred messages: runs `done` once the message is encoded in `s` (at once when
  // it is), on the thread that encodes it; `done` may derive forms, and must not
  // block. Encoded(s, ...) then returns at once, with the bound of the first call.
  void WhenEncoded(Serialization s, std::size_t maxBytes, std::function<void()> done) const;
  // Deferred messages: encodes in every serialization asked for, runs the waiting
  // `done`s, then frees the decoded message. Called once, outside the realm lock.
  void EncodeWanted();

 private:
  static constexpr std::uint8_t kEmpty = 0, kMaking = 1, kMade = 2;
  struct Form {
    std::atomic<std::uint8_t> state{kEmpty};
    Encoding encoding;
  };
  struct DerivedForm {
    Serialization s;
    std::uint8_t tag;
    std::string bytes;
    DerivedForm* next;
  };
  struct DeferredState;

  const std::string& encodedBytes(Serialization s) const;
  const std::string* findDerived(Serialization s, std::uint8_t tag) const;
  const std::string& addDerived(Serialization s, std::uint8_t tag, std::string bytes) const;

  Message message_;
  const MessageType type_;
  const ID target_;
  mutable std::array<Form, kSerializationCount> forms_;
  mutable std::atomic<DerivedForm*> derived_{nullptr};
  mutable std::atomic<std::size_t> held_;
  const std::unique_ptr<DeferredState> deferred_;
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
