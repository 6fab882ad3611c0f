#include "wamp/peer.h"

#include <stdexcept>

namespace wamp {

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
