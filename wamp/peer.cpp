#include "wamp/peer.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace wamp {
namespace {

// The heap that a value keeps beyond its own slot in its container. Only an
// estimate: it follows libstdc++'s layouts (short strings inline, a map node per
// object member).
std::size_t heapBytes(const Value& v);

std::size_t heapBytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

std::size_t heapBytes(const List& list) {
  std::size_t n = list.capacity() * sizeof(Value);
  for (const Value& item : list) n += heapBytes(item);
  return n;
}

std::size_t heapBytes(const Dict& dict) {
  constexpr std::size_t kNode = 32 + sizeof(Dict::value_type);
  std::size_t n = dict.size() * kNode;
  for (const auto& [key, item] : dict) n += heapBytes(key) + heapBytes(item);
  return n;
}

std::size_t heapBytes(const Value& v) {
  switch (v.type()) {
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

}  // namespace

std::size_t Outgoing::HeldBytes() const {
  std::call_once(heldOnce_, [&] {
    if (deferred_) return;
    std::visit(
        [&](const auto& m) {
          if constexpr (requires { m.args; }) held_ += heapBytes(m.args) + heapBytes(m.kwargs);
          if constexpr (requires { m.details; }) held_ += heapBytes(m.details);
          if constexpr (requires { m.options; }) held_ += heapBytes(m.options);
        },
        message_);
  });
  return held_;
}

void Outgoing::WhenEncoded(Serialization s, std::function<void()> done) const {
  {
    std::lock_guard lock(waitMu_);
    if (!Ready(s)) {
      if (encodedAll_) throw std::logic_error("a serialization asked for after the encoding");
      wanted_ |= 1u << static_cast<unsigned>(s);
      waiters_.push_back(std::move(done));
      return;
    }
  }
  done();
}

void Outgoing::EncodeWanted() {
  unsigned encoded = 0;
  std::vector<std::function<void()>> waiters;
  for (;;) {
    unsigned todo;
    {
      std::lock_guard lock(waitMu_);
      todo = wanted_ & ~encoded;
      if (todo == 0) {
        encodedAll_ = true;
        waiters.swap(waiters_);
        break;
      }
    }
    for (std::size_t i = 0; i < kSerializationCount; ++i) {
      if (!(todo & (1u << i))) continue;
      try {
        (void)Encoded(static_cast<Serialization>(i));
      } catch (...) {
        // On the router's thread: the peers that wait for it learn of it (Failed).
        failed_.store(true, std::memory_order_release);
      }
    }
    encoded |= todo;
  }
  message_ = Message{};  // only the bytes are held from now on
  for (auto& done : waiters) done();
}

}  // namespace wamp
