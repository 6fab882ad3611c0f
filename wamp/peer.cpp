/*
 * Implements Outgoing, a message shared by several peers. Each serialization's encoding is made
 * once and cached, transport-derived forms live in a lock-free list, and the memory the decoded
 * message holds is estimated. Encoded publishes each form through an atomic state per slot, and
 * Derived prepends to an atomic singly linked list that only the destructor frees. For deferred
 * messages, WhenEncoded records the wanted serializations and callbacks under a mutex;
 * EncodeWanted then encodes them, frees the decoded message and runs the callbacks.
 */
#include "wamp/peer.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace wamp {
namespace {

// The heap that a value keeps beyond its own slot in its container. Only an
// estimate: it follows libstdc++'s layouts (short strings inline, a map node per
// object member).
std::size_t heapBytes(const Value& v);

// A capacity above 15 counts as a heap buffer, with its terminating byte: capacity 40 counts 41
// bytes.
std::size_t heapBytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

std::size_t heapBytes(const List& list) {
  // The whole reserved buffer counts, not just the used slots, and each element's own heap is
  // added on top.
  std::size_t n = list.capacity() * sizeof(Value);
  for (const Value& item : list) n += heapBytes(item);
  return n;
}

std::size_t heapBytes(const Dict& dict) {
  // Each member is charged one node of 32 bytes plus its key/value pair, and then the heap of both
  // the key and the value.
  constexpr std::size_t kNode = 32 + sizeof(Dict::value_type);
  std::size_t n = dict.size() * kNode;
  for (const auto& [key, item] : dict) n += heapBytes(key) + heapBytes(item);
  return n;
}

std::size_t heapBytes(const Value& v) {
  switch (v.type()) {
    // Arrays, objects, strings and binaries count the size of their container object as well as
    // its heap, and every other kind counts nothing.
    case Value::value_t::array:
      return sizeof(List) + heapBytes(v.get_ref<const List&>());
    case Value::value_t::object:
      return sizeof(Dict) + heapBytes(v.get_ref<const Dict&>());
    case Value::value_t::string:
      return sizeof(std::string) + heapBytes(v.get_ref<const std::string&>());
    case Value::value_t::binary:
      return sizeof(Value::binary_t) + v.get_binary().capacity();
    default:
      return 0;
  }
}

ID targetOf(const Message& m) {
  return std::visit(
      [](const auto& x) -> ID {
        // The subscription is checked first because an EVENT has no request field. A message with
        // neither field, such as HELLO, gives 0.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, msg::Event>) return x.subscription;
        if constexpr (requires { x.request; }) return x.request;
        return 0;
      },
      m);
}

// Marks held_ as not yet measured. A deferred message starts at 0 instead, so HeldBytes never
// measures it.
constexpr std::size_t kUnmeasured = static_cast<std::size_t>(-1);

}  // namespace

struct Outgoing::DeferredState {
  std::mutex mu;
  unsigned wanted = 0;  // bit per serialization
  // The bound from the first WhenEncoded of each serialization, which later calls do not change.
  std::array<std::size_t, kSerializationCount> maxBytes{};
  // Set by EncodeWanted once a pass finds nothing new to encode. After that, a WhenEncoded for a
  // form not yet made throws.
  bool encodedAll = false;
  std::vector<std::function<void()>> waiters;
};

// type_ and target_ are read from message_, which is declared and so initialized before them. They
// stay valid after EncodeWanted clears the message.
Outgoing::Outgoing(Message m, bool deferred)
    : message_(std::move(m)),
      type_(TypeOf(message_)),
      target_(targetOf(message_)),
      held_(deferred ? 0 : kUnmeasured),
      deferred_(deferred ? std::make_unique<DeferredState>() : nullptr) {}

Outgoing::~Outgoing() {
  // The derived forms are owned by the list and freed here from the newest down, while forms_ and
  // the message free themselves.
  for (DerivedForm* d = derived_.load(std::memory_order_acquire); d != nullptr;) {
    delete std::exchange(d, d->next);
  }
}

const Outgoing::Encoding& Outgoing::Encoded(Serialization s, std::size_t maxBytes) const {
  Form& f = forms_[static_cast<std::size_t>(s)];
  std::uint8_t state = f.state.load(std::memory_order_acquire);
  if (state == kMade) return f.encoding;
  // Forms are made by one thread before the message is shared (see the header), so
  // this never races in practice; should two threads meet here, the second waits.
  if (state == kEmpty &&
      f.state.compare_exchange_strong(state, kMaking, std::memory_order_acquire)) {
    // A failed encoding is stored rather than thrown, so every later caller gets the same error
    // without a retry, and the first caller's maxBytes is the bound for all.
    auto r = Encode(s, message_, maxBytes);
    if (r.ok()) {
      f.encoding.bytes = std::move(*r);
    } else {
      f.encoding.error = std::make_unique<kit::Error>(std::move(r).error());
    }
    // This release store publishes encoding to any thread whose acquire load sees kMade.
    f.state.store(kMade, std::memory_order_release);
    return f.encoding;
  }
  while (f.state.load(std::memory_order_acquire) != kMade) std::this_thread::yield();
  return f.encoding;
}

const std::string& Outgoing::encodedBytes(Serialization s) const {
  const Encoding& e = forms_[static_cast<std::size_t>(s)].encoding;
  // Derived needs a successful encoding that has already been made, and asking without one throws.
  if (!Ready(s) || !e.ok()) throw std::logic_error("a form derived from a missing encoding");
  return e.bytes;
}

const std::string* Outgoing::findDerived(Serialization s, std::uint8_t tag) const {
  for (const DerivedForm* d = derived_.load(std::memory_order_acquire); d != nullptr; d = d->next)
    if (d->s == s && d->tag == tag) return &d->bytes;
  return nullptr;
}

const std::string& Outgoing::addDerived(Serialization s, std::uint8_t tag,
                                        std::string bytes) const {
  // Pushes the node at the head with a compare-and-swap loop. On failure, compare_exchange_weak
  // loads the current head into d->next, so the retry links to it.
  auto* d = new DerivedForm{s, tag, std::move(bytes), derived_.load(std::memory_order_relaxed)};
  while (!derived_.compare_exchange_weak(d->next, d, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  // Nodes are removed only by the destructor, so the returned reference lives as long as the
  // Outgoing.
  return d->bytes;
}

std::size_t Outgoing::HeldBytes() const {
  std::size_t held = held_.load(std::memory_order_relaxed);
  if (held != kUnmeasured) return held;
  // Only the payload fields are measured (args, kwargs, details and options, whichever the message
  // has), because ids and URIs are small.
  held = 0;
  std::visit(
      [&](const auto& m) {
        if constexpr (requires { m.args; }) held += heapBytes(m.args) + heapBytes(m.kwargs);
        if constexpr (requires { m.details; }) held += heapBytes(m.details);
        if constexpr (requires { m.options; }) held += heapBytes(m.options);
      },
      message_);
  held_.store(held, std::memory_order_relaxed);  // a second measure finds the same
  return held;
}

void Outgoing::WhenEncoded(Serialization s, std::size_t maxBytes,
                           std::function<void()> done) const {
  {
    std::lock_guard lock(deferred_->mu);
    if (!Ready(s)) {
      // Once EncodeWanted has finished, nothing would encode a new serialization, so asking for
      // one is refused.
      if (deferred_->encodedAll)
        throw std::logic_error("a serialization asked for after the encoding");
      const auto i = static_cast<std::size_t>(s);
      // Only the first bound for a serialization is kept: calls with 1000 and then 500 encode
      // under 1000.
      if (!(deferred_->wanted & (1u << i))) deferred_->maxBytes[i] = maxBytes;
      deferred_->wanted |= 1u << i;
      deferred_->waiters.push_back(std::move(done));
      return;
    }
  }
  // The form is already made, so done runs at once and outside the mutex, where it may call back
  // into this object.
  done();
}

void Outgoing::EncodeWanted() {
  unsigned encoded = 0;
  std::vector<std::function<void()>> waiters;
  // Loops because WhenEncoded can add wants while encoding runs outside the mutex. It stops only
  // when a pass under the lock finds nothing new, and in that same locked step it sets encodedAll
  // and takes the waiters.
  for (;;) {
    unsigned todo;
    std::array<std::size_t, kSerializationCount> maxBytes;
    {
      std::lock_guard lock(deferred_->mu);
      todo = deferred_->wanted & ~encoded;
      maxBytes = deferred_->maxBytes;
      if (todo == 0) {
        deferred_->encodedAll = true;
        waiters.swap(deferred_->waiters);
        break;
      }
    }
    for (std::size_t i = 0; i < kSerializationCount; ++i)
      if (todo & (1u << i)) (void)Encoded(static_cast<Serialization>(i), maxBytes[i]);
    encoded |= todo;
  }
  message_ = Message{};  // only the bytes are held from now on
  // The callbacks run after the message is freed and outside the mutex, and Derived still works
  // for them because it reads only the stored bytes.
  for (auto& done : waiters) done();
}

}  // namespace wamp
